/*
 * Settles the requests left on the snapshot once an image arrives: copies it, starts a save, or
 * both, then polls the save job for its outcome. The requests and the job live in the
 * ViewerSnapshot, so they carry over from frame to frame.
 */
#include "ui/views/viewer/snapshot/capture.hpp"

#include "platform/image_clipboard.hpp"
#include "viewer/snapshot.hpp"

#include <utility>

namespace plexa::ui::views::viewer::snapshot {

void process_screenshot(const std::shared_ptr<const platform::Screenshot>& shot, plexa::viewer::ViewerSnapshot& snap,
                        std::chrono::system_clock::time_point now, std::optional<platform::RepaintHandle> repaint) {
  if (shot) {
    // The flag is cleared before the copy, so a failed copy reports its error once and is not
    // retried; without a shot it stays set.
    if (std::exchange(snap.pending_clipboard, false)) {
      // The clipboard keeps its own reference: the image outlives this frame only there.
      auto copied = platform::copy_image_to_clipboard(shot);
      snap.status = copied ? std::string("Copied snapshot to clipboard") : copied.error();
    }
    if (auto dir = std::exchange(snap.pending_save_dir, std::nullopt)) {
      auto target = plexa::viewer::snapshot::target_path(*dir, now);
      snap.status = "Saving snapshot...";
      plexa::viewer::snapshot::CapturedImage image{shot->rgba, shot->width, shot->height, shot->source_size};
      plexa::viewer::snapshot::save_pending(std::move(image), std::move(target), snap.save_job, std::move(repaint));
    }
  }
  // Outside the shot check, because a save can finish in a later frame that brings no screenshot.
  if (auto text = snap.save_job.take())
    snap.status = text->has_value() ? std::move(**text) : "Snapshot failed: " + text->error();
}

void frame_step(platform::Shell& shell, plexa::viewer::ViewerSnapshot& snap) {
  process_screenshot(shell.take_screenshot(), snap, std::chrono::system_clock::now(), shell.repaint_handle());
}

}  // namespace plexa::ui::views::viewer::snapshot
