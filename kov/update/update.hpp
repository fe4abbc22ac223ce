// The update record: the one message type of the update protocol. A requester and a
// responder exchange update records over one broker network stream, one record per
// newline-delimited JSON line (kov/proto/ndjson.hpp).
//
// On the wire a record is a JSON object whose member "kind" names the variant, followed
// by the variant's members in the order of its field table:
//   {"kind":"query","upd_id":"upd-1","current_version":3,"channel":"stable"}
// A status writes only the facts it has; an absent fact is never written as null.
//
// Reading accepts the members in any order, "kind" anywhere among them. "kind" must occur
// once, as a string naming a variant exactly (names are case-sensitive). Members the
// variant lacks are ignored; a repeated member, a missing required member, a value of
// the wrong type or a u64 that is negative, fractional or too large makes the line
// undecodable. A status fact that is missing or null is absent. A JSON array is accepted
// in place of the object: the kind, then the variant's members by position; a status
// array may stop after upd_id or after any fact, every other array holds exactly its
// members. The writer never produces the array form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kov/base/json.hpp"

namespace kov {

struct UpdRecord {
  // Asks for a staged release or update set newer than current_version on channel.
  struct Query {
    std::string upd_id;
    uint64_t current_version = 0;
    std::string channel;
    static constexpr std::string_view json_name = "Query";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &Query::upd_id),
                        json::req("current_version", &Query::current_version),
                        json::req("channel", &Query::channel)};
    }
    friend bool operator==(const Query&, const Query&) = default;
  };
  // The responder's staged signed record, both texts copied verbatim.
  struct Offer {
    std::string upd_id;
    std::string metadata_json;
    std::string signature_hex;
    static constexpr std::string_view json_name = "Offer";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &Offer::upd_id),
                        json::req("metadata_json", &Offer::metadata_json),
                        json::req("signature_hex", &Offer::signature_hex)};
    }
    friend bool operator==(const Offer&, const Offer&) = default;
  };
  // Nothing to offer (also the whole answer to a requester that is not trusted).
  struct UpToDate {
    std::string upd_id;
    static constexpr std::string_view json_name = "UpToDate";
    static constexpr auto json_fields() { return std::tuple{json::req("upd_id", &UpToDate::upd_id)}; }
    friend bool operator==(const UpToDate&, const UpToDate&) = default;
  };
  // Send the artifact of the offered single release.
  struct Fetch {
    std::string upd_id;
    static constexpr std::string_view json_name = "Fetch";
    static constexpr auto json_fields() { return std::tuple{json::req("upd_id", &Fetch::upd_id)}; }
    friend bool operator==(const Fetch&, const Fetch&) = default;
  };
  // Send the offered update set's artifact for the platform triple.
  struct FetchArtifact {
    std::string upd_id;
    std::string platform;
    static constexpr std::string_view json_name = "FetchArtifact";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &FetchArtifact::upd_id),
                        json::req("platform", &FetchArtifact::platform)};
    }
    friend bool operator==(const FetchArtifact&, const FetchArtifact&) = default;
  };
  // Asks for the responder's update status.
  struct StatusQuery {
    std::string upd_id;
    static constexpr std::string_view json_name = "StatusQuery";
    static constexpr auto json_fields() { return std::tuple{json::req("upd_id", &StatusQuery::upd_id)}; }
    friend bool operator==(const StatusQuery&, const StatusQuery&) = default;
  };
  // The responder's update status; each fact is optional.
  struct Status {
    std::string upd_id;
    std::optional<std::string> channel;
    std::optional<uint64_t> staged_version;
    std::optional<uint64_t> applied_version;
    std::optional<std::string> last_outcome;
    static constexpr std::string_view json_name = "Status";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &Status::upd_id),
                        json::opt_omit("channel", &Status::channel),
                        json::opt_omit("staged_version", &Status::staged_version),
                        json::opt_omit("applied_version", &Status::applied_version),
                        json::opt_omit("last_outcome", &Status::last_outcome)};
    }
    friend bool operator==(const Status&, const Status&) = default;
  };
  // A run of artifact bytes starting at offset, in padded standard base64 (at most
  // 65,536 bytes before encoding).
  struct Chunk {
    std::string upd_id;
    uint64_t offset = 0;
    std::string data_b64;
    static constexpr std::string_view json_name = "Chunk";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &Chunk::upd_id), json::req("offset", &Chunk::offset),
                        json::req("data_b64", &Chunk::data_b64)};
    }
    friend bool operator==(const Chunk&, const Chunk&) = default;
  };
  // The artifact is complete; total is its length in bytes.
  struct Done {
    std::string upd_id;
    uint64_t total = 0;
    static constexpr std::string_view json_name = "Done";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &Done::upd_id), json::req("total", &Done::total)};
    }
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The responder cannot serve the request.
  struct Err {
    std::string upd_id;
    std::string message;
    static constexpr std::string_view json_name = "Err";
    static constexpr auto json_fields() {
      return std::tuple{json::req("upd_id", &Err::upd_id), json::req("message", &Err::message)};
    }
    friend bool operator==(const Err&, const Err&) = default;
  };

  // In declared order; kKinds[i] is the wire name of alternative i.
  using Variant = std::variant<Query, Offer, UpToDate, Fetch, FetchArtifact, StatusQuery, Status,
                               Chunk, Done, Err>;
  static constexpr std::array<std::string_view, 10> kKinds{
      "query", "offer", "up_to_date", "fetch", "fetch_artifact",
      "status_query", "status", "chunk", "done", "err"};

  Variant value;

  UpdRecord() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, UpdRecord>)
  UpdRecord(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }
  std::string_view kind() const { return kKinds[value.index()]; }
  const std::string& upd_id() const;

  // The record's line: compact JSON and one line feed. Never fails.
  std::vector<uint8_t> to_line() const;

  // Appends to `out` the line of Chunk {upd_id, offset, the bytes in base64}, byte for
  // byte what to_line writes for that record, but without the record and its
  // intermediate texts: an artifact's tens of thousands of chunks go out this way.
  //
  // It stays beside the record rather than with the hand-built envelope bodies
  // (kov/proto/fastwire.hpp): the line is an update record, not an envelope, and its
  // member names and their order are this record's field table, which proto (below
  // update) cannot name. Its one rule of escaping is the record codec's own: the id goes
  // through the same JSON writer, so an id that is not UTF-8 stops the program with
  // "wire record serializes" as to_line does; the offset is plain decimal and base64
  // needs no escape.
  static void append_chunk_line(std::string& out, const std::string& upd_id, uint64_t offset,
                                std::span<const uint8_t> bytes);

  // The debug text shown in failure messages: the variant name, then its fields by name
  // in declared order, texts quoted, absent facts as None:
  //   Query { upd_id: "upd-1", current_version: 3, channel: "stable" }
  std::string debug_text() const;

  friend bool operator==(const UpdRecord&, const UpdRecord&) = default;

  // The record codec (kov/base/json.hpp) for the shape above.
  static constexpr std::string_view json_expected = "an update record";
  static json::Value json_encode(const UpdRecord& r);
  static json::Decoded<UpdRecord> json_decode(const json::Value& v);
};

}  // namespace kov
