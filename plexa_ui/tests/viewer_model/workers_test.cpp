// The viewer's workers: loading a recording made by Python's sqlite3 + NumPy into the shared
// state, stale and failed loads, snapshot files (PNG decoded by Python), the folder pick, and the
// recordings list.
#include "python_ref.hpp"
#include "logging/log.hpp"
#include "platform/folder_picker.hpp"
#include "viewer/file_mode.hpp"
#include "viewer/recordings.hpp"
#include "viewer/snapshot.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

using namespace plexa::viewer;
namespace fs = std::filesystem;
namespace state = plexa::state;

namespace {

// Polls every 5 ms for up to 60 s and stops at the first true result. Callers rely on that: some
// predicates take a job's outcome, which can be taken only once. The steady clock keeps the limit
// independent of changes to the wall time.
template <class F>
bool wait_for(F done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last try, so a condition that came true during the final sleep still counts.
  return done();
}

// Writes rec.db through the project's own fixture module, with one EEG stream and one marker
// stream. Kind "data" adds six chunks of 5 to 39 samples starting at 20 s, stored alternately in
// Fortran and C order so that both NPY layouts are read, and saves the expected times and samples
// beside the database. Kind "absurd" adds the same rows but declares a rate of 1e300, and other
// kinds leave the streams without rows. The fixed seed makes every run produce the same numbers.
const char* kMakeDb = R"PY(
import importlib.util, json, os, sys
import numpy as np
spec = importlib.util.spec_from_file_location("fx", os.path.join(sys.argv[3], "tests/fixtures/make_fixtures.py"))
fx = importlib.util.module_from_spec(spec)
spec.loader.exec_module(fx)
out, kind = sys.argv[1], sys.argv[2]
con = fx.new_db(os.path.join(out, "rec.db"))
fx.add_device(con, "EEG_1", "Fz,Cz,Pz", "eeg,eeg,eeg", "uV,uV,uV", 1e300 if kind == "absurd" else 250.0, "EEG_1")
fx.add_device(con, "mk", "Markers", "Marker", "", 0.0, "mk")
rng = np.random.default_rng(3)
chunks, times, t = [], [], 20.0
if kind in ("data", "absurd"):
    for i in range(6):
        k = int(rng.integers(5, 40))
        c = rng.standard_normal((3, k))
        tt = t + np.arange(k) / 250.0
        t += k / 250.0
        fx.add_row(con, "EEG_1", fx.npy_bytes(c if i % 2 else np.asfortranarray(c)), fx.npy_bytes(tt), 100.0 + i)
        chunks.append(c)
        times.append(tt)
    fx.add_row(con, "mk", fx.npy_bytes(np.array(["go", "stop"], dtype="<U4")), fx.npy_bytes(np.array([20.5, 20.25])), 103.0)
con.commit()
con.close()
if kind == "data":
    data = np.concatenate(chunks, axis=1)
    np.concatenate(times).astype("<f8").tofile(os.path.join(out, "times"))
    data.astype("<f8").tofile(os.path.join(out, "data"))
)PY";

// Starts from an empty directory so that no database from an earlier call with the same name is
// reused. PLEXA_SOURCE_DIR tells the script where to find the fixture module.
fs::path make_db(const std::string& name, const std::string& kind) {
  fs::path dir = plexa::test::temp_home() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  plexa::test::run_python(kMakeDb, {dir.string(), kind, PLEXA_SOURCE_DIR});
  return dir;
}

std::vector<double> column(const state::SampleColumn& c) { return {c.begin(), c.end()}; }

}  // namespace

TEST(FileLoad, InstallsTheRecordingsStreams) {
  fs::path dir = make_db("fileload", "data");
  std::string path = (dir / "rec.db").string();
  auto st = state::make_state();
  {
    // The inner scope releases the write guard before the request, which has to lock the same
    // state itself. The marker and port set here are leftovers that opening a file must remove.
    auto g = state::write_state(st);
    g->live.markers.window_events = {state::MarkerEvent{"old", 1, 1}};
    g->marker_device_port = "X";
    // Opening a recording is refused while devices are listed, so the list has to be empty here.
    g->set_devices_info(nlohmann::json::object());
  }
  plexa::test::clear_log();
  ASSERT_TRUE(file_mode::request_open_file_mode(st, path));
  {
    // These two hold as soon as the request returns, whether or not the worker has already
    // finished.
    auto g = state::read_state(st);
    EXPECT_TRUE(g->live.markers.window_events.empty());
    EXPECT_FALSE(g->marker_device_port);
  }
  // Each poll takes a read guard and drops it at once, which lets the worker get its write lock.
  // The cleared loading flag is the sign that the load has ended.
  ASSERT_TRUE(wait_for([&] { return !state::read_state(st)->file_review_loading; }));
  auto times = plexa::test::read_f64(dir / "times");
  auto data = plexa::test::read_f64(dir / "data");
  const std::size_t n = times.size();
  auto g = state::read_state(st);
  // The marker stream becomes timeline entries and not a signal buffer, so only EEG_1 remains.
  ASSERT_EQ(g->live.signal_buffers.size(), 1u);
  const auto& b = g->live.signal_buffers.at("EEG_1");
  EXPECT_EQ(column(b.timestamps), times);
  ASSERT_EQ(b.samples.size(), 3u);
  // The reference file holds all samples of channel 0, then channel 1, then channel 2, so channel
  // c occupies the range from c * n to (c + 1) * n.
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_EQ(column(b.samples[c]), std::vector<double>(data.begin() + c * n, data.begin() + (c + 1) * n)) << c;
  EXPECT_EQ(*b.channel_names, (std::vector<std::string>{"Fz", "Cz", "Pz"}));
  EXPECT_EQ(*b.channel_types, (std::vector<std::string>{"eeg", "eeg", "eeg"}));
  EXPECT_EQ(*b.channel_units, (std::vector<std::string>{"uV", "uV", "uV"}));
  EXPECT_EQ(b.sampling_rate, 250.0);
  EXPECT_EQ(b.total_samples, n);
  EXPECT_EQ(b.revision, 1u);
  ASSERT_EQ(g->live.markers.timeline.size(), 2u);
  for (const auto& m : g->live.markers.timeline) EXPECT_EQ(m.local_clock, m.onset);
  std::vector<std::string> texts;
  for (const auto& m : g->live.markers.timeline) texts.push_back(m.text);
  // The file stores "go" at 20.5 before "stop" at 20.25; either order is accepted in the timeline.
  EXPECT_TRUE((texts == std::vector<std::string>{"stop", "go"}) || (texts == std::vector<std::string>{"go", "stop"}));
  // On the buffer's clock (the stored times), where the samples around them are: not as offsets
  // from the first sample.
  for (const auto& m : g->live.markers.timeline) {
    // Both times are exact in binary, so comparing them with == is sound.
    EXPECT_EQ(m.onset, m.text == "go" ? 20.5 : 20.25) << m.text;
    EXPECT_GE(m.onset, times.front());
    // This depends on the script's seed: a marker at 20.5 s lies inside the recording only if the
    // chunks total at least 126 samples, since 20 + 125 / 250 = 20.5.
    EXPECT_LE(m.onset, times.back());
  }
  EXPECT_EQ(g->viewer_source_mode.stream_keys, (std::vector<std::string>{"EEG_1"}));
  EXPECT_EQ(g->viewer_source_mode.path, path);
  EXPECT_EQ(g->viewer_notice, "Reviewing file: rec.db");
  EXPECT_FALSE(g->file_review_error);
  EXPECT_TRUE(g->devices_info().is_object() && g->devices_info().empty());
  EXPECT_NE(plexa::test::log_text().find("Viewer file mode loaded 1 device(s) from " + path), std::string::npos);
}

// One state object passes through refusal, stale loads, an empty file, an impossible rate and an
// unreadable file. Each step first sets the mode and flags it needs, because the previous step
// leaves its own behind.
TEST(FileLoad, RefusedStaleEmptyAndFailedLoads) {
  auto st = state::make_state();
  {
    auto g = state::write_state(st);
    // A listed device counts as a live session. The loading flag and notice are set beforehand to
    // show that the refusal clears both and leaves the source mode live.
    g->set_devices_info({{"dev", {{"battery_level", 5}}}});
    g->file_review_loading = true;
    g->viewer_notice = "x";
  }
  EXPECT_FALSE(file_mode::request_open_file_mode(st, "/tmp/a.db"));
  {
    auto g = state::read_state(st);
    EXPECT_EQ(g->file_review_error, "Disconnect live devices before opening a recording in Viewer.");
    EXPECT_FALSE(g->viewer_notice);
    EXPECT_FALSE(g->file_review_loading);
    EXPECT_TRUE(g->viewer_source_mode.is_live());
  }

  fs::path dir = make_db("stale", "data");
  std::string path = (dir / "rec.db").string();
  // A newer request, or the return to live mode, makes a load stale: nothing changes.
  for (auto mode : {state::ViewerSourceMode::file(path, {}, 5), state::ViewerSourceMode::file(path + "x", {}, 4),
                    state::ViewerSourceMode::live()}) {
    {
      // Every pass restores the same starting point, so a change made by one stale load could not
      // hide in the next.
      auto g = state::write_state(st);
      g->viewer_source_mode = mode;
      g->set_devices_info(nlohmann::json::object());
      g->live.signal_buffers.clear();
      g->file_review_loading = true;
    }
    // Calls the worker's body directly, so it has finished on return and nothing needs to be
    // waited for. The load carries the file's path and number 4, and both must match the current
    // mode: the first mode has the right path but number 5, the second has number 4 but another
    // path, and the third is not a file at all.
    file_mode::run_file_load(path, st, 4);
    auto g = state::read_state(st);
    EXPECT_TRUE(g->live.signal_buffers.empty());
    // The flag now belongs to whatever replaced this load. Clearing it here would end the newer
    // request's loading display too early.
    EXPECT_TRUE(g->file_review_loading);
  }

  // A file without data streams.
  fs::path empty = make_db("nodata", "empty");
  std::string epath = (empty / "rec.db").string();
  {
    auto g = state::write_state(st);
    g->viewer_source_mode = state::ViewerSourceMode::file(epath, {"old"}, 9);
    // A buffer from an earlier file, which must vanish although the new file has nothing to put in
    // its place.
    g->live.signal_buffers["old"] = state::SignalBuffer{};
  }
  file_mode::run_file_load(epath, st, 9);
  {
    auto g = state::read_state(st);
    EXPECT_TRUE(g->live.signal_buffers.empty());
    EXPECT_EQ(g->file_review_error, "No data streams in selected file");
    EXPECT_FALSE(g->file_review_loading);
    EXPECT_TRUE(g->viewer_source_mode.stream_keys.empty());
    // The mode still names the selected file: an empty recording reports an error but does not
    // return the viewer to live mode.
    EXPECT_EQ(g->viewer_source_mode.path, epath);
  }

  // A stream at a rate no source delivers: refused as a file that cannot be opened, nothing installed.
  fs::path absurd = make_db("absurd", "absurd");
  std::string apath = (absurd / "rec.db").string();
  {
    auto g = state::write_state(st);
    g->viewer_source_mode = state::ViewerSourceMode::file(apath, {}, 10);
    g->file_review_loading = true;
  }
  file_mode::run_file_load(apath, st, 10);
  {
    auto g = state::read_state(st);
    // This database does hold rows, so the empty map shows that the rate is checked before
    // anything is installed.
    EXPECT_TRUE(g->live.signal_buffers.empty());
    EXPECT_EQ(g->file_review_error,
              "Unable to open file: Invalid parameter: stream EEG_1: sampling rate 1e+300 Hz is not one a source "
              "delivers (0 to 100000 Hz)");
    EXPECT_FALSE(g->file_review_loading);
  }

  // A file that cannot be read.
  std::uint64_t rev;
  {
    auto g = state::write_state(st);
    g->viewer_source_mode = state::ViewerSourceMode::file("/nonexistent/x.db", {"a"}, 11);
    g->set_devices_info(nullptr);
    // Read after the setter and under the same guard, so the later comparison counts only the
    // change made by the failed load.
    rev = g->devices_info_rev();
    g->file_review_loading = true;
  }
  file_mode::run_file_load("/nonexistent/x.db", st, 11);
  auto g = state::read_state(st);
  ASSERT_TRUE(g->file_review_error);
  // Only the prefix is compared, because the rest is the text of the underlying error.
  EXPECT_TRUE(g->file_review_error->starts_with("Unable to open file: ")) << *g->file_review_error;
  // The failure replaces the null device list with an empty object in exactly one update, so
  // observers of the revision see a single change.
  EXPECT_EQ(g->devices_info_rev(), rev + 1);
  EXPECT_TRUE(g->devices_info().is_object());
  EXPECT_FALSE(g->file_review_loading);
  EXPECT_FALSE(g->viewer_notice);
}

// The device list of the live session goes with a failed load, its typed records included.
TEST(FileLoad, FailedLoadLeavesNoDeviceRecordBehind) {
  auto st = state::make_state();
  {
    auto g = state::write_state(st);
    // The load is started directly below, past the check in request_open_file_mode() that would
    // refuse it while a device is listed.
    g->set_devices_info({{"dev", {{"device_name", "Old"}}}});
    g->viewer_source_mode = state::ViewerSourceMode::file("/nonexistent/x.db", {"a"}, 11);
    g->file_review_loading = true;
  }
  file_mode::run_file_load("/nonexistent/x.db", st, 11);
  auto g = state::read_state(st);
  EXPECT_TRUE(g->devices_info().is_object() && g->devices_info().empty());
  // The typed records have to follow the JSON list. If only the list were emptied, readers of the
  // records would still find the old device.
  EXPECT_TRUE(g->device_records().devices.empty());
  EXPECT_EQ(g->device_records().count, 0u);
}

// prepare_buffers() turns parsed devices into signal buffers and one marker list without touching
// the shared state. The three devices cover unusable stored times, absent times and absent
// samples.
TEST(FileLoad, BuffersFromDeviceData) {
  tavrin::DeviceMap devices;
  tavrin::DeviceData a;
  a.id = "a";
  // With no usable rate the synthesised times are plain sample indexes, as if the rate were 1 Hz:
  // 0, 1, 2.
  a.srate = 0.0;
  a.channels = {{"x", "eeg", "uV", {}}, {"y", "eeg", "uV", {}}, {"z", "eeg", "uV", {}}};
  a.data = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // 10 values for 3 channels: n = 3, the last unused
  a.time = std::vector<double>{1, 2};       // wrong length
  devices["a"] = a;
  tavrin::DeviceData b;
  b.id = "b";
  // With no stored times, they come from the rate: sample i lies at i / 4 s, which gives 0 and
  // 0.25.
  b.srate = 4.0;
  b.channels = {{"q", "eog", "V", {}}};
  b.data = {1, 2};
  b.annotations = {{0.5, 0.1, "m1"}, {0.25, 0.0, ""}};
  devices["b"] = b;
  // A device with channels but no samples gets no buffer, so three devices yield two.
  tavrin::DeviceData none;
  none.id = "none";
  none.channels = {{"q", "eeg", "V", {}}};
  devices["none"] = none;
  // The search for the warning below must see only what this call logged.
  plexa::test::clear_log();
  auto p = file_mode::prepare_buffers(devices);
  ASSERT_EQ(p.buffers.size(), 2u);
  const auto& ba = p.buffers.at("a");
  EXPECT_EQ(column(ba.timestamps), (std::vector<double>{0, 1, 2}));
  // Samples are stored channel after channel, so with n = 3 the third channel is values 6 to 8.
  EXPECT_EQ(column(ba.samples[2]), (std::vector<double>{6, 7, 8}));
  EXPECT_EQ(column(p.buffers.at("b").timestamps), (std::vector<double>{0, 0.25}));
  // The library's target is not enabled in every test log setup.
  if (plexa::logging::enabled(plexa::logging::Level::Warn, "tavrin_core::io::models")) {
    EXPECT_NE(
        plexa::test::log_text().find("tavrin_core::io::models: DeviceData \"a\": stored time length (2) disagrees "
                                     "with sample count (3)); falling back to synthesised timestamps"),
        std::string::npos)
        << plexa::test::log_text();
  }
  ASSERT_EQ(p.markers.size(), 2u);
  // Markers keep the order of the annotations and are not sorted by time. The onset fills both
  // time fields, the duration of 0.1 is not carried over, and an empty text is still a marker.
  EXPECT_EQ(p.markers[0], (state::MarkerEvent{"m1", 0.5, 0.5}));
  EXPECT_EQ(p.markers[1], (state::MarkerEvent{"", 0.25, 0.25}));
}

TEST(FileLoad, NameForStatus) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last path component is returned, with a trailing slash ignored. Where there is none, as in
  // "/" or "a/..", the input comes back whole, and so it does for a name with the byte 0xFF, which
  // cannot occur in UTF-8.
  for (auto c : {Case{"/data/run1.db", "run1.db"}, Case{"/", "/"}, Case{"a/..", "a/.."}, Case{"", ""},
                 Case{"run.db", "run.db"}, Case{"/data/dir/", "dir"}, Case{".", "."}, Case{"/x/\xff.db", "/x/\xff.db"}})
    EXPECT_EQ(file_mode::file_name_for_status(c.in), c.out) << c.in;
}

namespace {
// A small PNG reader that shares no code with the writer under test. It walks the chunks, each
// taking 12 bytes for length, type and checksum besides its body, joins the IDAT data and undoes
// the row filters; each row is one filter byte followed by width * 4 bytes. It accepts only 8-bit
// RGBA: a failed assertion ends Python with a non-zero status, which run_python() reports as a
// test failure.
const char* kDecodePng = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
assert data[:8] == b"\x89PNG\r\n\x1a\n"
pos, idat, ihdr = 8, b"", None
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        ihdr = struct.unpack(">IIBBBBB", body)
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n
w, h, depth, ctype = ihdr[:4]
assert depth == 8 and ctype == 6, ihdr
raw, bpp, stride = zlib.decompress(idat), 4, w * 4
out, prev = bytearray(), bytearray(stride)
for y in range(h):
    f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
        if f == 1: line[i] = (line[i] + a) & 255
        elif f == 2: line[i] = (line[i] + b) & 255
        elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
        elif f == 4:
            p = a + b - c
            pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
            line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
    out += line
    prev = line
print(w, h, out.hex())
)PY";
}

TEST(Snapshot, PathsFilesAndFailures) {
  // One time point serves both the expected stamp and the calls, so the second cannot change
  // between them.
  auto now = std::chrono::system_clock::now();
  std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&tt, &lt);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "Corvana_Viewer_snapshot_%Y-%m-%d_%H-%M-%S.png", &lt);
  fs::path cwd = fs::current_path();
  // Relative folders are resolved against the current directory. A folder of blanks means the
  // current directory itself, and an absolute one is used as it is once the surrounding spaces are
  // removed.
  EXPECT_EQ(snapshot::target_path("shots", now), cwd / "shots" / stamp);
  EXPECT_EQ(snapshot::target_path("  ", now), cwd / stamp);
  EXPECT_EQ(snapshot::target_path(" /abs/dir ", now), fs::path("/abs/dir") / stamp);

  snapshot::CapturedImage img;
  img.width = 3;
  img.height = 2;
  // RGBA needs 3 * 2 * 4 = 24 bytes, and the largest value, 230, still fits in one byte.
  for (int i = 0; i < 24; ++i) img.rgba.push_back(static_cast<std::uint8_t>(i * 10));
  fs::path dir = plexa::test::temp_home() / "snaps" / "new";
  // Removes the parent as well, so the first save has to create two levels of folders.
  fs::remove_all(dir.parent_path());
  fs::path target = dir / "shot.png";
  // An existing file is not overwritten: three saves to the same target give shot.png, shot-2.png
  // and shot-3.png.
  EXPECT_EQ(snapshot::save_image(img, target), "Saved snapshot to " + target.string());
  EXPECT_EQ(snapshot::save_image(img, target), "Saved snapshot to " + (dir / "shot-2.png").string());
  EXPECT_EQ(snapshot::save_image(img, target), "Saved snapshot to " + (dir / "shot-3.png").string());
  std::istringstream decoded(plexa::test::run_python(kDecodePng, {(dir / "shot-2.png").string()}));
  int w = 0, h = 0;
  std::string hex;
  decoded >> w >> h >> hex;
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  std::string want;
  for (auto b : img.rgba) want += fmt::format("{:02x}", b);
  EXPECT_EQ(hex, want);

  auto shortimg = img;
  // 23 bytes cannot fill a 3 by 2 image, so the size check has to refuse it before encoding.
  shortimg.rgba.pop_back();
  EXPECT_EQ(snapshot::save_image(shortimg, target), "Snapshot failed: failed to build image buffer");
  auto huge = img;
  // Narrowed to 32 bits this width would become 0, so the size check must use the full value.
  huge.width = 1ull << 40;
  EXPECT_EQ(snapshot::save_image(huge, target), "Snapshot failed: failed to build image buffer");
  fs::path blocker = plexa::test::temp_home() / "snaps" / "file";
  // A regular file stands where a folder is needed, which makes creating "sub" beneath it fail.
  plexa::test::write_file(blocker, "x");
  auto r = snapshot::save_image(img, blocker / "sub" / "a.png");
  EXPECT_TRUE(r.starts_with("Snapshot failed: failed to create folder " + (blocker / "sub").string() + ": ")) << r;

  // Through the worker: the status arrives in the slot.
  plexa::platform::Job<std::string> job;
  plexa::platform::RepaintHandle repaint;
  snapshot::save_pending(img, dir / "async.png", job, repaint);
  // The job counts as running until its outcome is taken, even if the worker has already finished;
  // otherwise this line would depend on timing.
  EXPECT_TRUE(job.running());
  std::optional<plexa::platform::Job<std::string>::Outcome> status;
  // take() hands over the outcome and empties the slot, so the predicate keeps what it receives; a
  // second take, below, finds nothing.
  ASSERT_TRUE(wait_for([&] { return (status = job.take()).has_value(); }));
  EXPECT_EQ(*status, "Saved snapshot to " + (dir / "async.png").string());
  EXPECT_FALSE(job.take());
  EXPECT_FALSE(job.running());
}

TEST(FolderPick, ChosenAndCancelled) {
  std::optional<fs::path> answer = fs::path("/chosen/dir");
  fs::path seen_start;
  std::string seen_title;
  // The picker is replaced by a callback that answers at once and opens no dialog. It captures
  // locals by reference, so it must be removed before they go out of scope.
  plexa::platform::set_folder_picker([&](const plexa::platform::FolderPickRequest& r) {
    seen_start = r.start_dir;
    seen_title = r.title;
    return answer;
  });
  plexa::platform::Job<FolderPickResult> slot;
  plexa::platform::RepaintHandle repaint;
  snapshot::start_folder_pick("/start", slot, repaint);
  EXPECT_TRUE(slot.running());
  std::optional<plexa::platform::Job<FolderPickResult>::Outcome> got;
  ASSERT_TRUE(wait_for([&] { return (got = slot.take()).has_value(); }));
  EXPECT_FALSE(slot.running());
  EXPECT_EQ(std::get<std::string>(got->value()), "/chosen/dir");
  EXPECT_EQ(seen_start, fs::path("/start"));
  EXPECT_EQ(seen_title, "Choose snapshot save folder");
  // An empty answer stands for a cancelled dialog. The change is made only after the first outcome
  // has been taken, and the same slot can then be used again.
  answer.reset();
  snapshot::start_folder_pick("/start", slot, repaint);
  ASSERT_TRUE(wait_for([&] { return (got = slot.take()).has_value(); }));
  EXPECT_TRUE(std::holds_alternative<FolderPickCancelled>(got->value()));
  plexa::platform::set_folder_picker(nullptr);
}

TEST(Recordings, NewestFirstAndSafeWalk) {
  fs::path root = plexa::test::temp_home() / "recs";
  fs::remove_all(root);
  fs::create_directories(root / "sub" / "deeper");
  auto touch = [&](const fs::path& p, int age) {
    plexa::test::write_file(p, "x");
    // Set after the write, because writing the file would move its time back to now.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  // The extension matches in any letter case. The two entries of age 0 would come first if they
  // were listed, but ".db" is a bare name without an extension and "c.db.bak" ends in another one.
  touch(root / "a.DB", 5);
  touch(root / "b.db", 1);
  touch(root / ".db", 0);
  touch(root / "c.db.bak", 0);
  touch(root / "sub" / "d.db", 3);
  touch(root / "sub" / "deeper" / "e.db", 2);
  fs::create_directories(root / "dir.db");          // a folder, not a recording
  fs::create_symlink(root, root / "sub" / "loop");  // back to the top: walked once only
  fs::create_symlink(root / "b.db", root / "link.db");
  auto list = recordings::list_recordings(root);
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p.lexically_relative(root).string());
  // The link to b.db is a regular file when followed, with the link's own time.
  ASSERT_EQ(names.size(), 5u) << fmt::format("{}", fmt::join(names, " "));
  EXPECT_EQ(names.front(), "link.db") << fmt::format("{}", fmt::join(names, " "));
  // Sorted by age across all folders, not folder by folder: 1, 2, 3 and 5 hours.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 1, names.end()),
            (std::vector<std::string>{"b.db", "sub/deeper/e.db", "sub/d.db", "a.DB"}));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(recordings::list_recordings(root / "missing").empty());

  // Equal times keep the walk order; 17 folders deep is past the limit.
  fs::path flat = plexa::test::temp_home() / "flat";
  fs::remove_all(flat);
  fs::path deep = flat;
  for (int i = 0; i < 17; ++i) deep /= "d";
  fs::create_directories(deep);
  plexa::test::write_file(deep / "too_deep.db", "x");
  // One level down and within the limit, so the single result shows that only the deep file was
  // left out and the walk itself went on.
  plexa::test::write_file(flat / "d" / "ok.db", "x");
  auto t = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(flat / "d" / "ok.db", t);
  auto l2 = recordings::list_recordings(flat);
  ASSERT_EQ(l2.size(), 1u);
  EXPECT_EQ(l2[0].filename(), "ok.db");
}
