#include "kov/broker/session_translator.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "kov/base/diag.hpp"
#include "kov/base/threads.hpp"
#include "kov/broker/translation.hpp"
#include "kov/store/computername.hpp"

namespace kov::broker {
namespace {

using Clock = std::chrono::steady_clock;

// Marks the link faulted for good, says so and stops the program. The session keeps its
// link; from now on its input is raw.
void translation_fault(std::atomic<bool>& faulted, Translator& translator, std::string_view reason) {
  faulted.store(true, std::memory_order_relaxed);
  diag::linef("TRANSLATION_FAULT: {} \u2014 terminating binary, reverting to raw inject", reason);
  translator.shutdown();
}

Clock::time_point deadline_after(std::chrono::milliseconds d) {
  auto now = Clock::now();
  if (d >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + d;
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One endpoint input at a time: hold raw input, hand the event to the program, queue the
// keys and text it answers until it commits or the deadline passes, then release what
// was held. Ends (stopping the program) when the link is gone or at a fault.
void inject_loop(std::shared_ptr<InputQueue> queue, std::shared_ptr<Translator> translator,
                 std::shared_ptr<SharedGate> gate, Receiver<std::string> events, Receiver<KeyCmd> commands,
                 std::shared_ptr<std::atomic<bool>> faulted) {
  for (;;) {
    std::optional<std::string> text = events.recv();
    if (!text) {
      translator->shutdown();
      return;
    }
    while (commands.try_recv()) {
    }  // answers to an earlier injection are stale
    {
      MutexLock lock(gate->mu);
      gate->gate.begin();
    }
    const auto budget = inject_commit_deadline();
    if (!translator->send(translation::event_line(*text), budget)) {
      release_held_input(*gate, *queue);
      translation_fault(*faulted, *translator, "stdin write failed");
      return;
    }
    const auto deadline = deadline_after(budget);
    bool committed = false;
    while (!committed && Clock::now() < deadline) {
      KeyCmd cmd;
      if (commands.recv_until(deadline, cmd) != RecvStatus::Value) break;
      switch (cmd.kind) {
        case KeyCmd::Kind::Key:
          if (auto b = translation::key_bytes(cmd.text)) (void)queue->enqueue(bytes_of(*b));
          break;
        case KeyCmd::Kind::Text:
          (void)queue->enqueue(bytes_of(cmd.text));
          break;
        case KeyCmd::Kind::Delay: {
          auto left = deadline - Clock::now();
          auto want = std::chrono::milliseconds(std::min<uint64_t>(cmd.delay_ms, uint64_t{1} << 40));
          std::this_thread::sleep_for(std::min<Clock::duration>(want, std::max(left, Clock::duration::zero())));
          break;
        }
        case KeyCmd::Kind::Commit:
          committed = true;
          break;
      }
    }
    release_held_input(*gate, *queue);
    if (!committed) {
      translation_fault(*faulted, *translator, "no {commit} within INJECT_COMMIT_DEADLINE");
      return;
    }
  }
}

}  // namespace

std::shared_ptr<TranslatorLink> start_translator(const std::string& endpoint, const std::shared_ptr<InputQueue>& queue,
                                                 const std::string& program) {
  auto [cmd_tx, cmd_rx] = make_channel<KeyCmd>(translation::kMaxWaitingCommands,
                                                 translation::kMaxWaitingCommandBytes, translation::command_bytes);
  auto translator = Translator::spawn(program, std::move(cmd_tx));
  auto spawn_failed = [&program](const IoError& e) {
    diag::linef("TRANSLATION_SPAWN_FAILED:{}: {} \u2014 degrading to raw inject", program, e.text);
  };
  if (!translator) {
    spawn_failed(translator.error());
    return nullptr;
  }
  (void)(*translator)->send(translation::init_line(endpoint, computer_name().value_or("")),
                            inject_commit_deadline());
  auto gate = std::make_shared<SharedGate>();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  auto [inject_tx, inject_rx] = make_channel<std::string>();
  std::shared_ptr<const Channel<KeyCmd>> waiting = cmd_rx.channel();
  auto started = threads::try_spawn(
      "inject", [queue, translator = *translator, gate, events = std::move(inject_rx), commands = std::move(cmd_rx),
                 faulted]() mutable {
        inject_loop(std::move(queue), std::move(translator), std::move(gate), std::move(events), std::move(commands),
                    std::move(faulted));
      });
  if (!started) {
    // The program's last holder goes with this function: it is stopped and reaped.
    spawn_failed(started.error());
    return nullptr;
  }
  return std::make_shared<TranslatorLink>(
      TranslatorLink{std::move(inject_tx), gate, *translator, faulted, std::move(waiting)});
}

}  // namespace kov::broker
