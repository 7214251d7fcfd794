/*
 * Follows a sent start or stop through its answer and the later reads of the backend's state, and
 * works out from the same reads whether a recording began, went on or was interrupted. Sending
 * replaces the last command, and answers count only when their kind matches it. A lost link leaves
 * a file name behind that the next read resolves.
 */
#include "state/recording_outcome.hpp"

namespace plexa::state {

void CommandOutcome::answered(const std::string* error) {
  // NoEffect is let through, so a late yes moves it to Answered and the next read confirms it.
  if (phase == CommandPhase::Confirmed || phase == CommandPhase::Refused) return;
  if (error) {
    phase = CommandPhase::Refused;
    words = *error;
  } else {
    phase = CommandPhase::Answered;
    words.clear();
  }
}

void CommandOutcome::unanswered(std::string why) {
  if (phase != CommandPhase::Sent) return;
  phase = CommandPhase::NotKnownYet;
  words = std::move(why);
  unseen_since.reset();
}

void CommandOutcome::read(bool shows_effect, Instant now) {
  switch (phase) {
    // The backend's yes is enough: this read confirms the command whatever it shows.
    case CommandPhase::Answered: phase = CommandPhase::Confirmed; return;
    case CommandPhase::NotKnownYet:
    case CommandPhase::NoEffect:
      if (shows_effect) {
        phase = CommandPhase::Confirmed;
        unseen_since.reset();
        return;
      }
      // If the first read without the effect comes at 100 s, a read at 130 s or later gives
      // NoEffect.
      if (!unseen_since) unseen_since = now;
      if (now - *unseen_since >= kCommandSettleLimit) phase = CommandPhase::NoEffect;
      return;
    case CommandPhase::Sent:
    case CommandPhase::Confirmed:
    case CommandPhase::Refused: return;
  }
}

void RecordingOutcome::sending(bool start) {
  ++sent;
  last = RecordingCommand{start, {}};
}

void RecordingOutcome::answered(bool start, const std::string* error) {
  if (!last || last->start != start) return;
  last->outcome.answered(error);
}

void RecordingOutcome::unanswered(bool start, std::string why) {
  if (!last || last->start != start) return;
  last->outcome.unanswered(std::move(why));
}

void RecordingOutcome::read(bool was_recording, const std::string& was_file, bool recording, const std::string& file,
                            std::chrono::steady_clock::time_point now) {
  // A stop from here that may have ended it, answered or not.
  const bool stop_asked = last && !last->start && last->outcome.phase != CommandPhase::Refused &&
                          last->outcome.phase != CommandPhase::Confirmed;
  // The first read after the link is back: the same file still recording went on unbroken.
  const bool went_on = link_lost && recording && file == *link_lost;
  // Going from a.x to b.x between two reads counts as a new recording even though both say
  // recording.
  if (recording && !went_on && (!was_recording || file != was_file)) ++begun;
  if (link_lost) {
    if (!went_on && !stop_asked) interrupted = *link_lost;
    link_lost.reset();
  } else if (was_recording && !recording && !was_file.empty() && !stop_asked) {
    interrupted = was_file;
  }
  if (!last) return;
  const CommandPhase before = last->outcome.phase;
  // Must follow the use of `stop_asked`: this call can confirm an answered stop, whose ending
  // would then pass for an interruption.
  last->outcome.read(recording == last->start, now);
  // Only the read that confirms the start clears these, so an interruption found by a later read
  // stays.
  if (last->start && recording && last->outcome.phase == CommandPhase::Confirmed && before != CommandPhase::Confirmed) {
    file_lost.reset();
    interrupted.reset();
  }
}

void RecordingOutcome::lost_link(bool recording, const std::string& file) {
  // When nothing was being recorded, an earlier unresolved file is kept.
  if (recording && !file.empty()) link_lost = file;
  not_written.reset();
  if (last) last->outcome.lost_link();
}

bool RecordingOutcome::settling(bool recording) const {
  if (link_lost) return true;
  if (!last) return false;
  const auto p = last->outcome.phase;
  // After NoEffect only a read that shows the effect can change the phase.
  return p == CommandPhase::Answered || p == CommandPhase::NotKnownYet ||
         (p == CommandPhase::NoEffect && recording == last->start);
}

const CommandOutcome* RecordingOutcome::verdict(bool start) const {
  if (!last || last->start != start) return nullptr;
  const auto p = last->outcome.phase;
  return p == CommandPhase::Refused || p == CommandPhase::NoEffect ? &last->outcome : nullptr;
}

}  // namespace plexa::state
