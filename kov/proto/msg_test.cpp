/*
 * Pins the JSON wire form of the protocol records: which texts decode, the exact refusal wording
 * for those that do not, and the exact text that encoding writes. Four small helpers carry the
 * flow: text is parsed to a JSON value, then decoded to a record or to an error string, while
 * encoding runs the other way and dumps to text. The tests share no mutable state, so they can run
 * in any order. One table-driven test covers the refusals common to nearly all the records, and
 * the remaining tests take session records, network records and events in turn. Expected texts are
 * compared byte for byte, so changing a key order, a default or an error phrase breaks them.
 */
#include "kov/proto/msg.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include <fmt/format.h>

namespace kov {
namespace {

// Text that is not valid JSON records a failure but does not stop the test, because EXPECT_TRUE is
// non-fatal. The default value returned then keeps the caller from dereferencing an empty result.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// An unexpected refusal is reported with its error text, and the caller then compares against a
// default-built T. That needs T to be default constructible. A check whose expected value equals
// T{} would still pass at the call site, so the failure recorded here is the one that counts.
template <class T>
T decoded(std::string_view text) {
  auto r = json::decode<T>(parsed(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : T{};
}

// Returns the decoder's error text. If decoding succeeds, a failure is recorded and the result is
// an empty string, which also fails to match the non-empty text the callers expect.
template <class T>
std::string refusal(std::string_view text) {
  auto r = json::decode<T>(parsed(text));
  EXPECT_FALSE(r.has_value()) << text;
  return r ? "" : r.error();
}

// Comparing dumped text rather than values lets a test see key order, and whether an absent
// optional is written as null or left out altogether.
template <class T>
std::string encoded(const T& v) {
  return json::dump(json::encode(v));
}

// Equals 18446744073709551615, the literal used in the JSON texts below. A double cannot hold it
// exactly, so these cases show that integers are not routed through floating point.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The expected-form text of every record, as refusing null shows it, and the array form's
// length text as refusing the empty array shows it (empty when [] decodes).
template <class T>
void expect_forms(std::string_view name, std::string_view empty_array_error) {
  // The expectations below sit on the same lines for every record type, so without this trace a
  // failure would not tell which record it came from.
  SCOPED_TRACE(std::string(name));
  EXPECT_EQ(refusal<T>("null"), fmt::format("invalid type: null, expected struct {}", name));
  EXPECT_EQ(refusal<T>("true"), fmt::format("invalid type: boolean `true`, expected struct {}", name));
  EXPECT_EQ(refusal<T>("\"x\""), fmt::format("invalid type: string \"x\", expected struct {}", name));
  // An empty error text is a marker, not an expected message: it selects the branch where the
  // empty array must decode.
  if (empty_array_error.empty()) {
    EXPECT_TRUE(json::decode<T>(json::Value::array()).has_value());
  } else {
    EXPECT_EQ(refusal<T>("[]"), fmt::format("invalid length 0, expected {}", empty_array_error));
  }
}

// The length text names the total field count, including fields that have defaults, and it
// switches to the singular for one field, as in "with 1 element". Adding a field to a record
// therefore means updating its row here. The two list replies pass an empty text because their
// single field defaults to an empty list.
TEST(Records, ExpectedFormsAndArrayLengthTexts) {
  expect_forms<SpawnReq>("SpawnReq", "struct SpawnReq with 8 elements");
  expect_forms<Spawned>("Spawned", "struct Spawned with 2 elements");
  expect_forms<SubscribeReq>("SubscribeReq", "struct SubscribeReq with 4 elements");
  expect_forms<UnsubscribeReq>("UnsubscribeReq", "struct UnsubscribeReq with 1 element");
  expect_forms<InputReq>("InputReq", "struct InputReq with 4 elements");
  expect_forms<ResizeReq>("ResizeReq", "struct ResizeReq with 3 elements");
  expect_forms<KillReq>("KillReq", "struct KillReq with 1 element");
  expect_forms<EndpointInputReq>("EndpointInputReq", "struct EndpointInputReq with 2 elements");
  expect_forms<AppliedEvent>("AppliedEvent", "struct AppliedEvent with 3 elements");
  expect_forms<SessionsReply>("SessionsReply", "");
  expect_forms<SessionInfo>("SessionInfo", "struct SessionInfo with 4 elements");
  expect_forms<NetStatusReply>("NetStatusReply", "struct NetStatusReply with 4 elements");
  expect_forms<NetDialReq>("NetDialReq", "struct NetDialReq with 2 elements");
  expect_forms<NetDialed>("NetDialed", "struct NetDialed with 5 elements");
  expect_forms<PairJoinReq>("PairJoinReq", "struct PairJoinReq with 3 elements");
  expect_forms<PairJoinReply>("PairJoinReply", "struct PairJoinReply with 4 elements");
  expect_forms<NetStreamOpenReq>("NetStreamOpenReq", "struct NetStreamOpenReq with 2 elements");
  expect_forms<NetStreamOpened>("NetStreamOpened", "struct NetStreamOpened with 4 elements");
  expect_forms<NetStreamSendReq>("NetStreamSendReq", "struct NetStreamSendReq with 4 elements");
  expect_forms<NetSent>("NetSent", "struct NetSent with 3 elements");
  expect_forms<NetStreamsReply>("NetStreamsReply", "");
  expect_forms<NetStreamInfo>("NetStreamInfo", "struct NetStreamInfo with 6 elements");
  expect_forms<NetStreamSubscribeReq>("NetStreamSubscribeReq", "struct NetStreamSubscribeReq with 2 elements");
  expect_forms<NetPresenceSubscribeReq>("NetPresenceSubscribeReq", "struct NetPresenceSubscribeReq with 1 element");
  expect_forms<OutputEvent>("OutputEvent", "struct OutputEvent with 3 elements");
  expect_forms<ExitEvent>("ExitEvent", "struct ExitEvent with 2 elements");
  expect_forms<SizeEvent>("SizeEvent", "struct SizeEvent with 3 elements");
  expect_forms<DisplacedEvent>("DisplacedEvent", "struct DisplacedEvent with 2 elements");
  expect_forms<ViewerEvictedEvent>("ViewerEvictedEvent", "struct ViewerEvictedEvent with 1 element");
  expect_forms<NetStreamData>("NetStreamData", "struct NetStreamData with 3 elements");
  expect_forms<NetStreamEof>("NetStreamEof", "struct NetStreamEof with 2 elements");
  expect_forms<NetPresenceEvent>("NetPresenceEvent", "struct NetPresenceEvent with 4 elements");
  expect_forms<ErrorEvent>("ErrorEvent", "struct ErrorEvent with 1 element");
}

// ------------------------------------------------------------ session records

TEST(SessionRecords, SpawnReq) {
  // The array form is positional and may stop early once the remaining fields have defaults. Four
  // of the eight elements are enough here: endpoint, cwd, env and translation_binary take their
  // defaults.
  SpawnReq short_form = decoded<SpawnReq>(R"(["sh",[],24,80])");
  // The extra parentheses are needed because the preprocessor does not treat braces as grouping;
  // the commas inside the initializer would otherwise split the macro argument.
  EXPECT_EQ(short_form, (SpawnReq{.program = "sh", .rows = 24, .cols = 80}));
  // Defaults are written out in full: an absent cwd becomes null, and empty containers stay as []
  // and {}.
  EXPECT_EQ(encoded(short_form),
            R"({"program":"sh","args":[],"rows":24,"cols":80,"endpoint":"","cwd":null,"env":{},"translation_binary":null})");
  // The length reported is the number of elements supplied, not the number needed. One element is
  // too few even though four would do.
  EXPECT_EQ(refusal<SpawnReq>(R"(["sh"])"), "invalid length 1, expected struct SpawnReq with 8 elements");
  // Too many elements is a separate refusal with its own wording, and it does not name the record.
  // Here the ninth element is one past the last field.
  EXPECT_EQ(refusal<SpawnReq>(R"(["sh",[],24,80,"",null,{},null,1])"),
            "invalid length 9, expected fewer elements in array");

  // Covers the upper u16 bound, a repeated env key and an unknown key with a nested value. The
  // later "B" replaces the earlier one, giving "3", and the unknown key is skipped without an
  // error.
  SpawnReq full = decoded<SpawnReq>(
      R"({"program":"p","args":["a","b"],"rows":65535,"cols":1,"endpoint":"e","cwd":"/w",)"
      R"("env":{"B":"2","A":"1","B":"3"},"translation_binary":"t","unknown":{"x":[1]}})");
  EXPECT_EQ(full.rows, 65535);
  EXPECT_EQ(full.env, (std::map<std::string, std::string>{{"A", "1"}, {"B", "3"}}));
  EXPECT_EQ(full.cwd, "/w");
  // env is a std::map, so its keys come out sorted: "A" precedes "B" although the input had them
  // the other way round. The unknown key is not carried through.
  EXPECT_EQ(encoded(full),
            R"({"program":"p","args":["a","b"],"rows":65535,"cols":1,"endpoint":"e","cwd":"/w",)"
            R"("env":{"A":"1","B":"3"},"translation_binary":"t"})");
  EXPECT_EQ(decoded<SpawnReq>(encoded(full)), full);

  // A default applies to a missing key, not to an explicit null, so null is refused for endpoint
  // and args. Numbers must be written as integers: 24.0 is refused despite having a whole value.
  // When several required fields are missing, the first in field order is named: {"rows":1} lacks
  // both program and cols, and program is reported.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"program":"p","rows":65536,"cols":1})", "invalid value: integer `65536`, expected u16"},
      {R"({"program":"p","rows":-1,"cols":1})", "invalid value: integer `-1`, expected u16"},
      {R"({"program":"p","rows":24.0,"cols":1})", "invalid type: floating point `24.0`, expected u16"},
      {R"({"program":"p","rows":1,"cols":1,"endpoint":null})", "invalid type: null, expected a string"},
      {R"({"program":"p","rows":1,"cols":1,"args":null})", "invalid type: null, expected a sequence"},
      {R"({"program":"p","rows":1,"cols":1,"env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"program":"p","rows":1,"cols":1,"env":[]})", "invalid type: sequence, expected a map"},
      {R"({"program":"p","cols":1})", "missing field `rows`"},
      {R"({"rows":1})", "missing field `program`"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(refusal<SpawnReq>(text), error) << text;
}

// Two fields treat null differently. For the optional op_id, null means no value. For ack, which
// is a plain boolean defaulting to true, null is a type error, so a sender that wants the default
// has to leave the key out.
TEST(SessionRecords, InputReqAckDefaultsToTrueAndNullIsNotAbsence) {
  EXPECT_TRUE(decoded<InputReq>(R"({"session_id":1,"data_b64":"QQ==","op_id":5})").ack);
  EXPECT_FALSE(decoded<InputReq>(R"({"session_id":1,"data_b64":"QQ==","op_id":5,"ack":false})").ack);
  EXPECT_EQ(decoded<InputReq>(R"({"session_id":1,"data_b64":"QQ==","op_id":null})").op_id, std::nullopt);
  EXPECT_EQ(refusal<InputReq>(R"({"session_id":1,"data_b64":"QQ==","ack":null})"),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(encoded(InputReq{.session_id = 1, .data_b64 = "QQ=="}),
            R"({"session_id":1,"data_b64":"QQ==","op_id":null,"ack":true})");
  EXPECT_EQ(refusal<InputReq>(R"([1])"), "invalid length 1, expected struct InputReq with 4 elements");
  // Three of four elements leave ack at its default of true, which is also what the expected
  // record holds, since its initializer does not set ack.
  EXPECT_EQ(decoded<InputReq>(R"([1,"",7])"), (InputReq{.session_id = 1, .op_id = 7}));
}

TEST(SessionRecords, SubscribeReqIntent) {
  auto plain = decoded<SubscribeReq>(R"({"session_id":1,"from_seq":2})");
  EXPECT_EQ(plain, (SubscribeReq{.session_id = 1, .from_seq = 2, .intent = AttachIntent::Control}));
  EXPECT_EQ(encoded(plain), R"({"session_id":1,"from_seq":2,"intent":"control","by":null})");
  // A variant may also be given as an object with one key, the variant name, and a null payload.
  // It decodes the same as the plain string "take".
  EXPECT_EQ(decoded<SubscribeReq>(R"({"session_id":1,"from_seq":2,"intent":{"take":null}})").intent, AttachIntent::Take);
  EXPECT_EQ(decoded<SubscribeReq>(R"([1,2,"viewer","me"])"),
            (SubscribeReq{.session_id = 1, .from_seq = 2, .intent = AttachIntent::Viewer, .by = "me"}));
  // Variant names are case-sensitive, and the object form reports an unknown name with the same
  // text as the string form. A number is refused here, unlike the role key of SubscribedReply,
  // which also accepts a variant index.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"session_id":1,"from_seq":2,"intent":"Control"})",
       "unknown variant `Control`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"from_seq":2,"intent":{"steal":null}})",
       "unknown variant `steal`, expected one of `viewer`, `control`, `take`"},
      {R"({"session_id":1,"from_seq":2,"intent":2})", "invalid type: integer `2`, expected enum AttachIntent"},
      {R"({"session_id":1,"from_seq":2,"intent":null})", "invalid type: null, expected enum AttachIntent"},
  };
  for (const auto& [text, error] : refused) EXPECT_EQ(refusal<SubscribeReq>(text), error) << text;
  // The object form needs exactly one key with a null payload: a payload of 1, no key and two keys
  // are each refused. Just the refusal is checked, so the wording of these errors is not pinned.
  EXPECT_FALSE(json::decode<SubscribeReq>(parsed(R"({"session_id":1,"from_seq":2,"intent":{"take":1}})")));
  EXPECT_FALSE(json::decode<SubscribeReq>(parsed(R"({"session_id":1,"from_seq":2,"intent":{}})")));
  EXPECT_FALSE(
      json::decode<SubscribeReq>(parsed(R"({"session_id":1,"from_seq":2,"intent":{"take":null,"viewer":null}})")));
}

TEST(SessionRecords, KillAndTheOneKeyRecords) {
  EXPECT_EQ(refusal<KillReq>("{}"), "missing field `session_id`");
  EXPECT_EQ(refusal<KillReq>("5"), "invalid type: integer `5`, expected struct KillReq");
  // Key matching is case-sensitive. "Session_id" counts as an unknown key, so its string value is
  // neither type-checked nor allowed to replace the 3.
  EXPECT_EQ(decoded<KillReq>(R"({"x":1,"session_id":3,"Session_id":"no"})").session_id, 3u);
  // A repeated key is accepted and the last value wins.
  EXPECT_EQ(decoded<KillReq>(R"({"session_id":3,"session_id":4})").session_id, 4u);
  EXPECT_EQ(decoded<KillReq>(R"({"session_id":18446744073709551615})").session_id, kMax);
  EXPECT_EQ(encoded(KillReq{kMax}), R"({"session_id":18446744073709551615})");
  // This is 2^64, one above the largest u64. The parser falls back to floating point for it, so
  // the refusal is about the type, not about an integer out of range as with 65536 for a u16.
  EXPECT_EQ(refusal<KillReq>(R"({"session_id":18446744073709551616})"),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(encoded(UnsubscribeReq{2}), R"({"session_id":2})");
  EXPECT_EQ(refusal<UnsubscribeReq>(R"([1,2])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(encoded(ResizeReq{1, 24, 80}), R"({"session_id":1,"rows":24,"cols":80})");
  EXPECT_EQ(encoded(EndpointInputReq{"e", "QQ=="}), R"({"endpoint":"e","data_b64":"QQ=="})");
  EXPECT_EQ(refusal<EndpointInputReq>(R"({"endpoint":"e"})"), "missing field `data_b64`");
}

TEST(SessionRecords, Replies) {
  // An absent pid is written as null, and on reading, a missing key gives the same empty value.
  // The network records below differ: they leave an absent op_id out of the object.
  EXPECT_EQ(encoded(Spawned{4, std::nullopt}), R"({"session_id":4,"pid":null})");
  EXPECT_EQ(decoded<Spawned>(R"({"session_id":4})"), (Spawned{4, std::nullopt}));
  EXPECT_EQ(decoded<Spawned>(R"([4,99])"), (Spawned{4, 99}));

  EXPECT_EQ(decoded<SessionsReply>("{}"), SessionsReply{});
  EXPECT_EQ(decoded<SessionsReply>(R"({"sessions":[{"session_id":7}]})").sessions,
            (std::vector<SessionInfo>{{.session_id = 7}}));
  EXPECT_EQ(encoded(SessionsReply{{{.session_id = 7, .endpoint = "e", .resume_seq = 3}}}),
            R"({"sessions":[{"session_id":7,"endpoint":"e","resume_seq":3,"controller_by":null}]})");
  // An error inside a list element comes through unchanged, with no index or path to say which
  // element failed.
  EXPECT_EQ(refusal<SessionsReply>(R"({"sessions":[{}]})"), "missing field `session_id`");

  EXPECT_EQ(encoded(AppliedEvent{1, 2, true}), R"({"session_id":1,"op_id":2,"applied_now":true})");
  // With the trailing element missing, applied_now falls back to false, so a short array reads as
  // not applied.
  EXPECT_EQ(decoded<AppliedEvent>(R"([1,2])"), (AppliedEvent{1, 2, false}));
  EXPECT_EQ(encoded(EndpointInjected{"e", false}), R"({"endpoint":"e","delivered":false})");
}

// The outcome's fields sit beside session_id rather than in a nested object. The role key selects
// the outcome, and "by" is written just for the busy case. This record has no array form, so a
// sequence is refused as a wrong type rather than a wrong length, and it is tested here instead of
// in the shared table.
TEST(SessionRecords, SubscribedReplyCarriesTheOutcomeInline) {
  EXPECT_EQ(encoded(SubscribedReply{1, SubscribeOutcome::BusyControlled{"alice"}}),
            R"({"session_id":1,"role":"busy_controlled","by":"alice"})");
  EXPECT_EQ(encoded(SubscribedReply{1, SubscribeOutcome::Controller{}}), R"({"session_id":1,"role":"controller"})");
  EXPECT_EQ(encoded(SubscribedReply{1, SubscribeOutcome::Viewer{}}), R"({"session_id":1,"role":"viewer"})");
  EXPECT_EQ(encoded(SubscribedReply{1, SubscribeOutcome::TookControl{}}), R"({"session_id":1,"role":"took_control"})");

  // An empty want means the text must be refused with the given error; otherwise error is unused
  // and keeps its empty default.
  struct Case {
    std::string text;
    std::optional<SubscribedReply> want;
    std::string error = {};
  };
  // Keys may come in any order, and "by" is looked at just for the busy role: a numeric "by"
  // passes with took_control but is a type error with busy_controlled. A numeric role indexes the
  // variant list from zero, so 0 is controller, 2 is busy_controlled and 4 is out of range. A
  // missing session_id is reported ahead of a bad role, as {"role":"zzz"} shows.
  const std::vector<Case> cases = {
      {R"({"session_id":2,"role":"busy_controlled"})", std::nullopt, "missing field `by`"},
      {R"({"session_id":2,"role":"busy_controlled","by":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"({"session_id":2,"role":"viewer","by":"x"})", SubscribedReply{2, SubscribeOutcome::Viewer{}}},
      {R"({"role":"took_control","by":7,"session_id":2})", SubscribedReply{2, SubscribeOutcome::TookControl{}}},
      {R"({"session_id":2,"role":2,"by":"bob"})", SubscribedReply{2, SubscribeOutcome::BusyControlled{"bob"}}},
      {R"({"session_id":2,"role":0})", SubscribedReply{2, SubscribeOutcome::Controller{}}},
      {R"({"session_id":2,"role":4})", std::nullopt, "invalid value: integer `4`, expected variant index 0 <= i < 4"},
      {R"({"session_id":2,"role":"Viewer"})", std::nullopt,
       "unknown variant `Viewer`, expected one of `controller`, `viewer`, `busy_controlled`, `took_control`"},
      {R"({"session_id":2,"role":null})", std::nullopt, "invalid type: null, expected variant identifier"},
      {R"({"session_id":2,"role":true})", std::nullopt, "invalid type: boolean `true`, expected variant identifier"},
      {R"({"session_id":2})", std::nullopt, "missing field `role`"},
      {R"({"role":"zzz"})", std::nullopt, "missing field `session_id`"},
      {R"({"session_id":"2","role":"viewer"})", std::nullopt, "invalid type: string \"2\", expected u64"},
      {R"([2,"viewer"])", std::nullopt, "invalid type: sequence, expected struct SubscribedReply"},
      {R"(null)", std::nullopt, "invalid type: null, expected struct SubscribedReply"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(decoded<SubscribedReply>(c.text), *c.want) << c.text;
    } else {
      EXPECT_EQ(refusal<SubscribedReply>(c.text), c.error) << c.text;
    }
  }
}

// ------------------------------------------------------------ network records

TEST(NetRecords, DialRequest) {
  // addr is held as a raw JSON value and is not checked for shape on decoding: the cases below
  // also accept null and the number 1 for it.
  const json::Value addr = parsed(R"({"id":"ab","addrs":["127.0.0.1:1"]})");
  // Without an op_id the key is left out rather than written as null.
  EXPECT_EQ(encoded(NetDialReq{addr, std::nullopt}), R"({"addr":{"id":"ab","addrs":["127.0.0.1:1"]}})");
  EXPECT_EQ(encoded(NetDialReq{addr, 7}), R"({"addr":{"id":"ab","addrs":["127.0.0.1:1"]},"op_id":7})");
  EXPECT_EQ(refusal<NetDialReq>("{}"), "missing field `addr`");
  // A null addr counts as present and is kept as a null value, whereas an object without the key
  // is refused just above. The two must stay distinct.
  EXPECT_EQ(decoded<NetDialReq>(R"({"addr":null})"), (NetDialReq{nullptr, std::nullopt}));
  auto no_op = decoded<NetDialReq>(R"({"addr":1,"op_id":null})");
  EXPECT_EQ(no_op.op_id, std::nullopt);
  // Reading and re-writing is not text-preserving: the explicit null op_id decodes to no value,
  // and encoding then drops the key.
  EXPECT_EQ(encoded(no_op), R"({"addr":1})");
  EXPECT_EQ(decoded<NetDialReq>(R"([{"id":"ab","addrs":["127.0.0.1:1"]}])"), (NetDialReq{addr, std::nullopt}));
  EXPECT_EQ(refusal<NetDialReq>(R"([1,5,6])"), "invalid length 3, expected fewer elements in array");
  // None of these counts as a u64: 5.0 and 1e2 are floating point in spite of their whole values,
  // "5" is a string, and the last is one above the maximum.
  for (std::string op : {"5.0", "\"5\"", "1e2", "18446744073709551616"})
    EXPECT_FALSE(json::decode<NetDialReq>(parsed(R"({"addr":1,"op_id":)" + op + "}"))) << op;
  EXPECT_EQ(refusal<NetDialReq>(R"({"addr":1,"op_id":-1})"), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(decoded<NetDialReq>(R"({"addr":1,"op_id":18446744073709551615})").op_id, kMax);
}

TEST(NetRecords, StatusDialedOpenedSent) {
  // enabled is required even though its default is false. The other three fields may be missing.
  EXPECT_EQ(decoded<NetStatusReply>(R"({"enabled":false})"), NetStatusReply{});
  EXPECT_EQ(refusal<NetStatusReply>("{}"), "missing field `enabled`");
  // Unset fields are not treated alike: node_id_hex disappears from the output, while addr is
  // written as null and conn_count as 0.
  EXPECT_EQ(encoded(NetStatusReply{}), R"({"enabled":false,"addr":null,"conn_count":0})");
  EXPECT_EQ(encoded(NetStatusReply{true, "ab", parsed(R"({"id":"ab"})"), 2}),
            R"({"enabled":true,"node_id_hex":"ab","addr":{"id":"ab"},"conn_count":2})");

  // The same split applies within this record: the absent op_id is omitted, but a null remote_addr
  // is still written.
  EXPECT_EQ(encoded(NetDialed{1, "ab", std::nullopt, true, nullptr}),
            R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})");
  EXPECT_EQ(decoded<NetDialed>(R"({"conn_id":1,"remote_id_hex":"ab"})"), (NetDialed{1, "ab"}));
  EXPECT_EQ(refusal<NetDialed>(R"([1])"), "invalid length 1, expected struct NetDialed with 5 elements");

  EXPECT_EQ(decoded<NetStreamOpened>(R"({"stream_id":3,"conn_id":1})"), (NetStreamOpened{3, 1}));
  EXPECT_EQ(refusal<NetStreamOpened>("{}"), "missing field `stream_id`");
  // stream_id is missing as well, yet the bad conn_id is what gets reported. Values are checked as
  // their keys are read, before the search for missing fields.
  EXPECT_EQ(refusal<NetStreamOpened>(R"({"conn_id":"x"})"), "invalid type: string \"x\", expected u64");
  EXPECT_EQ(encoded(NetStreamOpened{3, 1, 9, false}), R"({"stream_id":3,"conn_id":1,"op_id":9,"applied_now":false})");

  // op_id is required in this reply, although it is optional in the dial request and in the
  // stream-opened reply.
  EXPECT_EQ(refusal<NetSent>(R"({"stream_id":3})"), "missing field `op_id`");
  EXPECT_EQ(encoded(NetSent{3, 4, true}), R"({"stream_id":3,"op_id":4,"applied_now":true})");
  EXPECT_EQ(encoded(NetStreamOpenReq{1, std::nullopt}), R"({"conn_id":1})");
}

TEST(NetRecords, StreamsSendSubscribePair) {
  // Four spellings of an empty reply. In "[[]]" the outer array is the record in its array form
  // and the inner one is its streams field; in "[]" that field is missing and defaults to empty.
  for (std::string text : {"{}", "[]", R"({"streams":[]})", "[[]]"})
    EXPECT_EQ(decoded<NetStreamsReply>(text), NetStreamsReply{}) << text;
  EXPECT_EQ(refusal<NetStreamsReply>(R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r"}]})"),
            "missing field `next_seq`");
  // finished and initiated_locally default to false when missing, while next_seq is required, as
  // the refusal above shows.
  EXPECT_EQ(decoded<NetStreamsReply>(R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r","next_seq":4}]})")
                .streams,
            (std::vector<NetStreamInfo>{{1, 2, "r", 4, false, false}}));
  EXPECT_EQ(encoded(NetStreamsReply{{{1, 2, "r", 4, true, true}}}),
            R"({"streams":[{"stream_id":1,"conn_id":2,"remote_id_hex":"r","next_seq":4,"finished":true,"initiated_locally":true}]})");

  // "Finish" with a capital is an unknown key, so finish stays false. An empty data_b64 is
  // accepted, but the key has to be there in the encoded form the test supplies.
  EXPECT_EQ(decoded<NetStreamSendReq>(R"({"stream_id":1,"data_b64":"","Finish":true})"),
            (NetStreamSendReq{1, "", std::nullopt, false}));
  EXPECT_EQ(encoded(NetStreamSendReq{1, "QQ==", std::nullopt, true}), R"({"stream_id":1,"data_b64":"QQ==","finish":true})");
  EXPECT_EQ(encoded(NetStreamSendReq{1, "QQ==", 2, false}),
            R"({"stream_id":1,"data_b64":"QQ==","op_id":2,"finish":false})");

  EXPECT_EQ(decoded<NetStreamSubscribeReq>(R"({"stream_id":1,"from_seq":2,"from_seq":9})").from_seq, 9u);
  EXPECT_EQ(encoded(NetStreamSubscribeReq{1, 2}), R"({"stream_id":1,"from_seq":2})");
  EXPECT_EQ(refusal<NetStreamSubscribeReq>(R"([1])"),
            "invalid length 1, expected struct NetStreamSubscribeReq with 2 elements");
  EXPECT_EQ(decoded<NetPresenceSubscribeReq>(R"({"from_seq":3})").from_seq, 3u);

  // For responder_addr, null and a missing key decode to equal records, in contrast to the addr of
  // a dial request.
  EXPECT_EQ(decoded<PairJoinReq>(R"({"subnet":"s","code":"123456","responder_addr":null})"),
            decoded<PairJoinReq>(R"({"subnet":"s","code":"123456"})"));
  EXPECT_EQ(decoded<PairJoinReq>(R"({"subnet":"s","code":"1","responder_addr":{"id":"x"}})").responder_addr,
            parsed(R"({"id":"x"})"));
  EXPECT_EQ(refusal<PairJoinReq>(R"({"subnet":"s"})"), "missing field `code`");
  // An unset class and retry_after_secs are omitted, while detail is written even when it is
  // empty.
  EXPECT_EQ(encoded(PairJoinReply{true}), R"({"ok":true,"detail":""})");
  EXPECT_EQ(encoded(PairJoinReply{false, "rate_limited", 30, "wait"}),
            R"({"ok":false,"class":"rate_limited","retry_after_secs":30,"detail":"wait"})");
  EXPECT_EQ(decoded<PairJoinReply>(R"({"ok":false,"class":null})"), PairJoinReply{});
}

// ------------------------------------------------------------ events

TEST(Events, ConstructorsWriteEveryKeyInOrder) {
  const std::vector<uint8_t> three{'a', 'b', 'c'};
  // Chosen to pin the base64 alphabet and padding. The bits 11111111 00000000 split into 63, 48
  // and 0, which are "/", "w" and "A", and one "=" completes the group, giving "/wA=". A URL-safe
  // alphabet would produce "_" in place of "/".
  const std::vector<uint8_t> two{0xff, 0x00};
  struct Case {
    Envelope env;
    std::string kind;
    std::string payload;
  };
  // The kind strings are part of the wire form and mix two styles: "viewer_evicted" uses an
  // underscore, while the net kinds and "endpoint-injected" use hyphens. The byte-carrying
  // constructors take raw bytes and do the base64 encoding themselves, so three bytes "abc" become
  // "YWJj" and an empty input becomes an empty string.
  const std::vector<Case> cases = {
      {msg::output_event(3, 0, three), "output", R"({"session_id":3,"seq":0,"data_b64":"YWJj"})"},
      {msg::output_event(3, 1, {}), "output", R"({"session_id":3,"seq":1,"data_b64":""})"},
      {msg::output_event(3, 2, two), "output", R"({"session_id":3,"seq":2,"data_b64":"/wA="})"},
      {msg::size_event(1, 24, 80), "size", R"({"session_id":1,"rows":24,"cols":80})"},
      {msg::displaced_event(1, "bob"), "displaced", R"({"session_id":1,"by":"bob"})"},
      {msg::viewer_evicted_event(1), "viewer_evicted", R"({"session_id":1})"},
      {msg::net_stream_data_event(kMax, kMax, three), "net-stream-data",
       R"({"stream_id":18446744073709551615,"seq":18446744073709551615,"data_b64":"YWJj"})"},
      {msg::net_stream_eof_event(5, 0), "net-stream-eof", R"({"stream_id":5,"next_seq":0})"},
      {msg::net_presence_event(NetPresenceEvent{4, "connected", 2, "ab"}), "net-presence-event",
       R"({"seq":4,"kind":"connected","conn_id":2,"remote_id_hex":"ab"})"},
      {msg::applied_event(1, 2, false), "applied", R"({"session_id":1,"op_id":2,"applied_now":false})"},
      {msg::subscribed_reply(1, SubscribeOutcome::BusyControlled{"viewer cap reached"}), "subscribed",
       R"({"session_id":1,"role":"busy_controlled","by":"viewer cap reached"})"},
      {msg::endpoint_injected_event("e", true), "endpoint-injected", R"({"endpoint":"e","delivered":true})"},
      {msg::net_dialed_event(1, "ab", 5, true, parsed(R"({"id":"ab","addrs":[]})")), "net-dialed",
       R"({"conn_id":1,"remote_id_hex":"ab","op_id":5,"applied_now":true,"remote_addr":{"id":"ab","addrs":[]}})"},
      {msg::net_dialed_event(1, "ab", std::nullopt, true, nullptr), "net-dialed",
       R"({"conn_id":1,"remote_id_hex":"ab","applied_now":true,"remote_addr":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.env.protocol_version, 1u);
    EXPECT_EQ(c.env.kind, c.kind);
    // Dumping the payload checks its key order too, which comparing JSON values might not show.
    EXPECT_EQ(json::dump(c.env.payload), c.payload) << c.kind;
  }
  EXPECT_EQ(encoded(ExitEvent{1, std::nullopt}), R"({"session_id":1,"code":null})");
}

TEST(Events, Decoding) {
  EXPECT_EQ(decoded<ExitEvent>(R"({"session_id":1})"), (ExitEvent{1, std::nullopt}));
  // The exit code is signed, so -1 is a valid value and not a marker for a missing code, which is
  // nullopt.
  EXPECT_EQ(decoded<ExitEvent>(R"({"session_id":1,"code":-1})").code, -1);
  EXPECT_EQ(decoded<ExitEvent>(R"([1])"), (ExitEvent{1, std::nullopt}));
  // This is 2^31, one above the largest i32. It still parses as an integer, so the error is about
  // the value and not the type.
  EXPECT_EQ(refusal<ExitEvent>(R"({"session_id":1,"code":2147483648})"),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(decoded<SizeEvent>(R"({"session_id":1,"rows":65535,"cols":1})").rows, 65535);
  EXPECT_EQ(refusal<SizeEvent>(R"({"session_id":1,"rows":65536,"cols":1})"),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(refusal<DisplacedEvent>(R"({"session_id":1})"), "missing field `by`");
  EXPECT_EQ(refusal<DisplacedEvent>(R"({"session_id":1,"by":null})"), "invalid type: null, expected a string");
  // kind is an open string: an unfamiliar value such as "odd" decodes unchanged, unlike the role
  // and intent names, which must match a fixed list.
  EXPECT_EQ(decoded<NetPresenceEvent>(R"({"seq":1,"kind":"odd","conn_id":2,"remote_id_hex":"x"})").kind, "odd");
  EXPECT_EQ(refusal<NetPresenceEvent>(R"({"seq":1,"kind":"connected","conn_id":2})"),
            "missing field `remote_id_hex`");
  EXPECT_EQ(decoded<OutputEvent>(R"([5,7,"QQ=="])"), (OutputEvent{5, 7, "QQ=="}));
  // None of the three fields has a default, so two elements are too few and four are too many,
  // each with its own wording.
  EXPECT_EQ(refusal<OutputEvent>(R"([5,7])"), "invalid length 2, expected struct OutputEvent with 3 elements");
  EXPECT_EQ(refusal<OutputEvent>(R"([5,7,"",1])"), "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(decoded<OutputEvent>(R"({"session_id":5,"seq":7,"data_b64":"","zz":[]})"), (OutputEvent{5, 7, ""}));
  // Both stream_id and seq must keep the full u64 range on decoding, mirroring the encoding case
  // in the constructor table.
  EXPECT_EQ(decoded<NetStreamData>(R"({"stream_id":18446744073709551615,"seq":18446744073709551615,"data_b64":""})"),
            (NetStreamData{kMax, kMax, ""}));
  EXPECT_EQ(decoded<NetStreamEof>(R"([1,2])"), (NetStreamEof{1, 2}));
  EXPECT_EQ(decoded<ViewerEvictedEvent>(R"([9])").session_id, 9u);
}

}  // namespace
}  // namespace kov
