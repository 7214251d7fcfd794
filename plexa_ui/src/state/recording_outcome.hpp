#pragma once
// What became of a command sent from here, revised by its answer and by every later read of the
// backend's state: a verdict from one observation is a guess, so only the backend's own refusal is
// final. The recording's outcome builds on it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace plexa::state {

enum class CommandPhase : std::uint8_t {
  Sent,         // on its way, no answer yet
  Answered,     // the backend said yes; the next read shows what it did
  NotKnownYet,  // no answer came: later reads tell
  Confirmed,    // done, as the backend's state shows
  Refused,      // the backend said no, in `words`
  NoEffect,     // no answer, and no read has shown it for kCommandSettleLimit; a later read still may
};

// How long reads (while the link is up) must go on not showing a command that got no answer before
// it is held as not done. A backend may carry a command out well after the link gave up waiting.
inline constexpr std::chrono::seconds kCommandSettleLimit{30};

struct CommandOutcome {
  using Instant = std::chrono::steady_clock::time_point;
  CommandPhase phase = CommandPhase::Sent;
  std::string words;                    // the refusal, or why no answer came
  std::optional<Instant> unseen_since;  // the first read since the link was last up that did not show it

  // The answer (error: the backend's refusal); a late one after a verdict from reads still counts.
  void answered(const std::string* error);
  void unanswered(std::string why);
  void read(bool shows_effect, Instant now);
  // No read can come until the link is back; the time without effect starts again then.
  void lost_link() { unseen_since.reset(); }
  // It may still take effect: nothing that would repeat it is sent.
  bool open() const {
    return phase == CommandPhase::Sent || phase == CommandPhase::Answered || phase == CommandPhase::NotKnownYet;
  }
  bool operator==(const CommandOutcome&) const = default;
};

// The last start or stop sent from here.
struct RecordingCommand {
  bool start = true;
  CommandOutcome outcome;
  bool operator==(const RecordingCommand&) const = default;
};

struct RecordingOutcome {
  // Start and stop commands the session has taken up (wrapping): the view holds a press until it moves.
  std::uint64_t sent = 0;
  std::optional<RecordingCommand> last;
  // The file being recorded vanished while the backend recorded into it: its path and the system's
  // words. Kept after the recording ends; a start that takes effect clears it.
  std::optional<std::pair<std::string, std::string>> file_lost;
  // The recording ended without a stop from here (the backend stopped on its own, or it was gone and
  // came back recording something else or nothing): the file it left. Kept until a start takes effect.
  std::optional<std::string> interrupted;
  // The link went down while this file was being recorded: whether it goes on is not known until the
  // first read after the link is back.
  std::optional<std::string> link_lost;
  // Recordings the reads have seen begin (wrapping). The same file seen recording again after a lost
  // link is the same recording and does not count: its clock goes on.
  std::uint64_t begun = 0;
  // The backend says it records but nothing reaches the file: why (a backend warning or the file
  // that stopped growing). Cleared once the file grows again or the recording ends.
  std::optional<std::string> not_written;

  void sending(bool start);
  void answered(bool start, const std::string* error);
  void unanswered(bool start, std::string why);
  // One read of the recording state, after every command answered so far: what it was before the
  // read and what the read says.
  void read(bool was_recording, const std::string& was_file, bool recording, const std::string& file,
            std::chrono::steady_clock::time_point now);
  // The link went down; the recording state as last read.
  void lost_link(bool recording, const std::string& file);
  // A start or stop that may still take effect: no other is sent meanwhile.
  bool holds() const { return last && last->outcome.open(); }
  // Whether a read that says `recording` may change anything here.
  bool settling(bool recording) const;
  // The refusal, or the verdict of no effect, of the last command when it was a start (or a stop).
  const CommandOutcome* verdict(bool start) const;
  bool operator==(const RecordingOutcome&) const = default;
};

}  // namespace plexa::state
