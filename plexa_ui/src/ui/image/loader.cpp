#include "ui/image/image.hpp"

#include "logging/log.hpp"
#include "paths/paths.hpp"
#include "platform/http_get.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"
#include "util/text.hpp"
#include "util/env.hpp"
#include "util/siphash.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <utility>
#include <mutex>

namespace plexa::ui::image {

namespace {

constexpr std::string_view kTarget = "plexa_ui::ui::image";

struct Job {
  std::string uri;
  FetchRules rules;
  std::optional<std::string> bytes;  // handed over: nothing to fetch
};

struct Done {
  std::string uri;
  std::expected<Decoded, std::string> result;
};

struct SvgJob {
  std::string uri;
  std::string bytes;
  PixelBudget pixels;
  std::uint64_t key = 0;
  std::shared_ptr<SvgDrawing> drawing;  // once started; held stopped while it waits for its next turn
};

// Verdicts on decoded content, by the hash of its bytes and limits: a picture that failed to decode
// fails again, so it is refused at once, in this run and (with a file) in later ones. Only the newest kKeep are kept.
class Refusals {
 public:
  static constexpr std::size_t kKeep = 512;
  static constexpr std::string_view kHeader = "plexa image refusals 1\n";

  void set_file(std::string path) {
    std::lock_guard lock(mutex_);
    file_ = std::move(path);
    loaded_ = false;
  }

  std::optional<std::string> find(std::uint64_t hash) {
    std::lock_guard lock(mutex_);
    load();
    for (const auto& [h, why] : list_)
      if (h == hash) return why;
    return std::nullopt;
  }

  void add(std::uint64_t hash, std::string_view why) {
    std::lock_guard lock(mutex_);
    load();
    for (const auto& [h, w] : list_)
      if (h == hash) return;
    // One line each: the reason is cut at a line break and kept short.
    std::string text(why.substr(0, std::min<std::size_t>(why.find('\n'), 300)));
    list_.emplace_back(hash, std::move(text));
    while (list_.size() > kKeep) list_.pop_front();
    if (file_.empty()) return;
    std::string out(kHeader);
    for (const auto& [h, w] : list_) out += fmt::format("{:016x} {}\n", h, w);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file_).parent_path(), ec);
    if (auto r = paths::write_atomic(file_, out, 0600, true); !r)
      logging::debug(kTarget, "image refusals not written: {}", r.error().message());
  }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    list_.clear();
    if (file_.empty()) return;
    auto text = paths::read_text(file_, paths::kMaxSmallFileBytes);
    if (!text || !text->starts_with(kHeader)) return;
    std::string_view rest = std::string_view(*text).substr(kHeader.size());
    while (!rest.empty() && list_.size() < kKeep) {
      const std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (line.size() < 18 || line[16] != ' ') continue;
      std::uint64_t h = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + 16, h, 16);
      if (ec != std::errc{} || end != line.data() + 16) continue;
      list_.emplace_back(h, std::string(line.substr(17)));
    }
  }

  std::mutex mutex_;
  std::string file_;
  bool loaded_ = false;
  std::deque<std::pair<std::uint64_t, std::string>> list_;
};

// Shared with the worker threads, which may outlive the loader at exit.
struct Queue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::vector<Done> done;
  std::function<void()> on_ready;
  bool worker_started = false;
  int workers = 0;
  int busy = 0;  // jobs taken by a worker and not finished
  // Drawings wait for workers of their own: however long one takes to draw, the pictures that come
  // as pixels are never behind it. A drawing that another one waits for is stopped after its slice of
  // processor time and goes to the back: a slow drawing holds the others for a slice at most.
  std::deque<SvgJob> svg_jobs;
  int svg_workers = 0;
  Refusals refusals;
};

constexpr int kWorkers = 3;
constexpr int kSvgWorkers = 2;

std::expected<std::string, std::string> fetch(const std::string& url, const FetchRules& rules) {
  platform::HttpGetOptions o;
  o.timeout_ms = rules.timeout_ms;
  o.connect_timeout_ms = 10000;
  // A redirect could leave the host the caller allowed.
  o.follow_redirects = false;
  o.protocols = rules.https_only ? "https" : "http,https";
  o.max_bytes = rules.max_bytes;
  o.ca_bundle = util::curl_ca_bundle();
  auto body = platform::http_get(url, o);
  if (!body && body.error().too_large)
    return std::unexpected(fmt::format("image is larger than {} bytes", rules.max_bytes));
  if (!body) return std::unexpected(body.error().text);
  return std::move(*body);
}

std::expected<std::string, std::string> load_remote_or_file(Job& job) {
  if (job.bytes) return std::move(*job.bytes);
  std::string bytes;
  if (job.uri.starts_with("file://")) {
    auto text = paths::read_text(job.uri.substr(7), paths::kMaxCacheBytes);
    if (!text) return std::unexpected(text.error());
    bytes = std::move(*text);
  } else {
    auto body = fetch(job.uri, job.rules);
    if (!body) return std::unexpected(body.error());
    bytes = std::move(*body);
  }
  return bytes;
}

void finish(Queue& q, Done d) {
  std::function<void()> cb;
  {
    std::lock_guard lock(q.mutex);
    q.done.push_back(std::move(d));
    --q.busy;
    cb = q.on_ready;
  }
  if (cb) cb();
}

std::mutex g_hook_mutex;
std::function<void()> g_svg_hook;
std::function<void()> g_decode_hook;

void run_hook(const std::function<void()>& which) {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = which;
  }
  if (hook) hook();
}

// A verdict holds for the bytes under the limits that refuse: a picture too large for an icon may be
// shown in full. (The pixels a decode may keep only scale it.)
std::uint64_t verdict_key(std::string_view bytes, const PixelBudget& pixels) {
  std::string limits = fmt::format("{} {}", pixels.max_source_pixels, pixels.svg_side);
  if (pixels.svg_most_side > 0) limits += fmt::format(" {}", pixels.svg_most_side);
  return util::hash_text(bytes) ^ util::hash_text(limits);
}

// The decode of content, its verdict remembered when it fails.
std::expected<Decoded, std::string> decode_checked(Queue& q, std::uint64_t key, std::string_view bytes,
                                                   const PixelBudget& pixels) {
  run_hook(g_decode_hook);
  if (is_svg_document(bytes)) {
    DrawnSvg drawn = draw_svg(bytes, pixels);
    if (!drawn.result && drawn.lasting) q.refusals.add(key, drawn.result.error());
    return std::move(drawn.result);
  }
  auto result = decode(bytes, pixels);
  if (!result) q.refusals.add(key, result.error());
  return result;
}

// Waits for the first job of `jobs` (one of the queue's lists) and takes it.
template <class J>
J next_job(Queue& q, std::deque<J>& jobs) {
  std::unique_lock lock(q.mutex);
  q.cv.wait(lock, [&] { return !jobs.empty(); });
  J job = std::move(jobs.front());
  jobs.pop_front();
  ++q.busy;
  return job;
}

// Starts threads until `running` reaches `want`; the caller holds the queue's lock.
template <class Body>
void start_workers(int& running, int want, const char* name, const char* what, const Body& body) {
  for (; running < want; ++running) {
    auto started = platform::spawn_named(name, body);
    if (!started) {
      logging::warn(kTarget, "{} thread spawn failed: {}", what, started.error());
      return;
    }
  }
}

void svg_worker(std::shared_ptr<Queue> q) {
  for (;;) {
    SvgJob job = next_job(*q, q->svg_jobs);
    if (!job.drawing) {
      run_hook(g_svg_hook);
      run_hook(g_decode_hook);
      job.drawing = std::make_shared<SvgDrawing>(job.bytes, job.pixels);
      std::string().swap(job.bytes);
    }
    bool ended = false;
    while (!(ended = job.drawing->run_for(kSvgCpuSlice))) {
      std::lock_guard lock(q->mutex);
      if (q->svg_jobs.empty()) continue;
      q->svg_jobs.push_back(std::move(job));
      --q->busy;
      break;
    }
    if (!ended) continue;
    DrawnSvg drawn = job.drawing->take();
    job.drawing.reset();
    if (!drawn.result && drawn.lasting) q->refusals.add(job.key, drawn.result.error());
    finish(*q, Done{job.uri, std::move(drawn.result)});
  }
}

void worker(std::shared_ptr<Queue> q) {
  for (;;) {
    Job job = next_job(*q, q->jobs);
    auto bytes = load_remote_or_file(job);
    if (!bytes) {
      finish(*q, Done{job.uri, std::unexpected(bytes.error())});
      continue;
    }
    const std::uint64_t key = verdict_key(*bytes, job.rules.pixels);
    if (auto why = q->refusals.find(key)) {
      logging::debug(kTarget, "image {} refused as before", job.uri.substr(0, 120));
      finish(*q, Done{job.uri, std::unexpected(std::move(*why))});
      continue;
    }
    if (is_svg_document(*bytes)) {
      std::lock_guard lock(q->mutex);
      start_workers(q->svg_workers, kSvgWorkers, "cv.image-svg", "SVG drawing", [q] { svg_worker(q); });
      if (q->svg_workers > 0) {
        q->svg_jobs.push_back({std::move(job.uri), std::move(*bytes), job.rules.pixels, key, nullptr});
        // Handed on: it is the drawing worker's now.
        --q->busy;
        q->cv.notify_all();
        continue;
      }
    }
    finish(*q, Done{job.uri, decode_checked(*q, key, *bytes, job.rules.pixels)});
  }
}

// What a frame asked for stays while the next is drawn. Each window has a toolkit context of its own
// counting its own frames; one that stops drawing (or is gone) lets its pictures go after a while.
constexpr auto kShownFor = std::chrono::seconds(5);

// The least a picture is decoded at when the cache is full of what the screen shows.
constexpr std::size_t kMinShownPixels = std::size_t{128} * 128;

ImTextureID gl_upload(const Decoded& d) {
  if (!glfwGetCurrentContext()) return nullptr;
  GLuint tex = 0;
  glGenTextures(1, &tex);
  if (tex == 0) return nullptr;
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, d.width, d.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, d.rgba.data());
  return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex));
}

void gl_release(ImTextureID id) {
  if (!id || !glfwGetCurrentContext()) return;
  GLuint tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(id));
  glDeleteTextures(1, &tex);
}

}  // namespace

struct Loader::Impl {
  struct Slot {
    std::unique_ptr<Entry> entry;
    std::uint64_t used = 0;     // tick of the last get()
    const void* ctx = nullptr;  // the toolkit context of the last get() (a name only, never followed)
    long frame = -1;            // that context's frame then
    std::chrono::steady_clock::time_point at;
    bool pinned = false;       // load_decoded(), load_bytes(pinned): the caller forgets it
    std::size_t reserved = 0;  // texture bytes its load may come back with
  };
  std::map<std::string, Slot, std::less<>> entries;
  std::map<std::string, std::string, std::less<>> bytes;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  Uploader uploader{gl_upload, gl_release};
  std::uint64_t tick = 0;
  std::size_t held = 0;      // texture bytes of the slots that are not pinned
  std::size_t reserved = 0;  // texture bytes the loads under way may bring
  std::size_t released = 0;  // texture bytes released since the allocator was last trimmed

  static std::size_t texture_bytes(const Entry& e) {
    return e.status == Status::Ready
               ? static_cast<std::size_t>(e.texture.width) * static_cast<std::size_t>(e.texture.height) * 4
               : 0;
  }

  std::map<const void*, long> latest;  // the newest frame each context asked in

  bool shown(const Slot& slot, std::chrono::steady_clock::time_point now) const {
    if (!slot.ctx || now - slot.at > kShownFor) return false;
    auto it = latest.find(slot.ctx);
    return it != latest.end() && slot.frame >= it->second - 1;
  }

  void unreserve(Slot& slot) { reserved -= std::exchange(slot.reserved, 0); }

  void release(Slot& slot) {
    unreserve(slot);
    if (slot.entry->status != Status::Ready) return;
    released += texture_bytes(*slot.entry);
    if (!slot.pinned) held -= texture_bytes(*slot.entry);
    uploader.release(slot.entry->texture.id);
    slot.entry->texture = {};
  }

  void erase(std::map<std::string, Slot, std::less<>>::iterator it) {
    release(it->second);
    entries.erase(it);
  }

  // The allocator keeps freed blocks of decoded pixels (and a software GL's texture storage) as its
  // own: what was released goes back to the system, once per call however many pictures went, so a
  // long session that keeps replacing pictures stays at the size of those it shows.
  void return_freed_memory() { platform::give_back_freed(std::exchange(released, 0)); }

  // Least recently asked-for textures go until the rest fit; `keep` is the one being handed out, and
  // what the screen shows stays (a new picture was decoded to fit beside it).
  void trim(const std::string& keep) {
    const auto now = std::chrono::steady_clock::now();
    while (held > kMaxCachedBytes) {
      auto victim = entries.end();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->second.pinned || it->first == keep || texture_bytes(*it->second.entry) == 0) continue;
        if (shown(it->second, now)) continue;
        if (victim == entries.end() || it->second.used < victim->second.used) victim = it;
      }
      if (victim == entries.end()) break;
      logging::debug(kTarget, "image {} dropped from the cache", victim->first.substr(0, 120));
      erase(victim);
    }
    return_freed_memory();
  }

  Slot& touch(Slot& slot) {
    slot.used = ++tick;
    if (ImGuiContext* ctx = ImGui::GetCurrentContext()) {
      slot.ctx = ctx;
      slot.frame = ImGui::GetFrameCount();
      slot.at = std::chrono::steady_clock::now();
      latest[ctx] = slot.frame;
    }
    return slot;
  }

  // The budget of a new load: no more than the room the textures the screen shows leave in the
  // cache (and the loads under way may take), so nothing shown is dropped to make room for it.
  PixelBudget room_for(PixelBudget pixels, bool pinned) const {
    if (pinned) return pixels;
    const auto now = std::chrono::steady_clock::now();
    std::size_t taken = reserved;
    for (const auto& [uri, slot] : entries)
      if (!slot.pinned && shown(slot, now)) taken += texture_bytes(*slot.entry);
    const std::size_t room = kMaxCachedBytes > taken ? (kMaxCachedBytes - taken) / 4 : 0;
    pixels.max_pixels = std::min(pixels.max_pixels, std::max(room, kMinShownPixels));
    return pixels;
  }

  Entry& settle(const std::string& uri, std::expected<Decoded, std::string> result, bool pinned = false) {
    auto& slot = entries[uri];
    if (!slot.entry) slot.entry = std::make_unique<Entry>();
    release(slot);
    slot.pinned = pinned;
    touch(slot);
    Entry& e = *slot.entry;
    if (!result) {
      e.status = Status::Failed;
      e.error = std::move(result.error());
      logging::debug(kTarget, "image {} failed: {}", uri.substr(0, 120), e.error);
      return_freed_memory();
      return e;
    }
    ImTextureID id = uploader.upload(*result);
    if (!id) {
      e.status = Status::Failed;
      e.error = "no texture could be made";
      return_freed_memory();
      return e;
    }
    e.status = Status::Ready;
    e.error.clear();
    e.texture = {id, result->width, result->height};
    logging::debug(kTarget, "image {} ready: {} x {}", uri.substr(0, 120), result->width, result->height);
    if (!pinned) held += texture_bytes(e);
    trim(uri);
    return e;
  }

  // A new Loading entry whose job goes to the workers (started when there are none yet).
  Entry& start(const std::string& uri, Job job, bool pinned) {
    auto& slot = touch(entries[uri]);
    slot.entry = std::make_unique<Entry>();
    slot.pinned = pinned;
    job.rules.pixels = room_for(job.rules.pixels, pinned);
    slot.reserved = job.rules.pixels.max_pixels * 4;
    reserved += slot.reserved;
    Entry& entry = *slot.entry;
    auto q = queue;
    {
      std::lock_guard lock(q->mutex);
      q->jobs.push_back(std::move(job));
      // A few workers, so one slow host does not hold up every other picture.
      start_workers(q->workers, kWorkers, "cv.image", "image loader", [q] { worker(q); });
      if (q->workers > 0) q->worker_started = true;
      if (!q->worker_started) {
        q->jobs.pop_back();
        unreserve(slot);
        entry.status = Status::Failed;
        entry.error = "the image loader could not start";
        return entry;
      }
    }
    // Both kinds of worker wait on the one condition.
    q->cv.notify_all();
    return entry;
  }
};

Loader::Loader() : impl_(std::make_unique<Impl>()) {}
Loader::~Loader() { clear(); }

void Loader::set_on_ready(std::function<void()> cb) {
  std::lock_guard lock(impl_->queue->mutex);
  impl_->queue->on_ready = std::move(cb);
}

void Loader::set_uploader(Uploader u) { impl_->uploader = std::move(u); }

void Loader::set_refusal_file(std::string path) { impl_->queue->refusals.set_file(std::move(path)); }

std::size_t Loader::pending() const {
  std::lock_guard lock(impl_->queue->mutex);
  return impl_->queue->done.size() + impl_->queue->jobs.size() + impl_->queue->svg_jobs.size() +
         static_cast<std::size_t>(impl_->queue->busy);
}

std::size_t Loader::cached_bytes() const { return impl_->held; }

void Loader::pump() {
  std::vector<Done> done;
  {
    std::lock_guard lock(impl_->queue->mutex);
    done.swap(impl_->queue->done);
  }
  for (auto& d : done) {
    auto it = impl_->entries.find(d.uri);
    // Forgotten while it loaded: drop the result.
    if (it == impl_->entries.end() || it->second.entry->status != Status::Loading) {
      if (d.result) impl_->released += d.result->rgba.capacity();
      continue;
    }
    impl_->unreserve(it->second);
    impl_->settle(d.uri, std::move(d.result), it->second.pinned);
  }
  done.clear();
  impl_->return_freed_memory();
}

void Loader::include_bytes(const std::string& uri, std::string bytes) {
  impl_->bytes.try_emplace(uri, std::move(bytes));
}

const Entry& Loader::load_decoded(const std::string& uri, Decoded pixels) {
  return impl_->settle(uri, std::move(pixels), true);
}

const Entry& Loader::load_bytes(const std::string& uri, std::string bytes, const PixelBudget& pixels, bool pinned) {
  pump();
  if (auto it = impl_->entries.find(uri); it != impl_->entries.end()) return *impl_->touch(it->second).entry;
  FetchRules rules;
  rules.pixels = pixels;
  return impl_->start(uri, Job{uri, rules, std::move(bytes)}, pinned);
}

bool Loader::contains(const std::string& uri) const { return impl_->entries.contains(uri); }

const Entry* Loader::find(const std::string& uri) {
  pump();
  auto it = impl_->entries.find(uri);
  return it == impl_->entries.end() ? nullptr : impl_->touch(it->second).entry.get();
}

const Entry& Loader::get(const std::string& uri, const FetchRules& rules) {
  pump();
  if (auto it = impl_->entries.find(uri); it != impl_->entries.end()) return *impl_->touch(it->second).entry;
  if (uri.starts_with("bytes://")) {
    auto b = impl_->bytes.find(uri);
    if (b == impl_->bytes.end())
      return impl_->settle(uri, std::unexpected(std::string("no bytes registered under this name")));
    return impl_->start(uri, Job{uri, rules, b->second}, false);
  }
  auto fail = [&](std::string why) -> const Entry& { return impl_->settle(uri, std::unexpected(std::move(why))); };
  if (!uri.starts_with("file://")) {
    auto parts = http_url_parts(uri);
    if (!parts) return fail("unsupported image address");
    if (rules.https_only && parts->scheme != "https") return fail("only https addresses are loaded here");
    if (!rules.only_authority.empty() && parts->authority != rules.only_authority)
      return fail("images are loaded only from " + rules.only_authority);
  }
  return impl_->start(uri, Job{uri, rules, std::nullopt}, false);
}

void Loader::forget(const std::string& uri) {
  auto it = impl_->entries.find(uri);
  if (it == impl_->entries.end()) return;
  impl_->erase(it);
  impl_->return_freed_memory();
}

void Loader::clear() {
  for (auto& [uri, slot] : impl_->entries) impl_->release(slot);
  impl_->entries.clear();
  impl_->return_freed_memory();
}

void set_svg_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_svg_hook = std::move(hook);
}

void set_decode_hook_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_decode_hook = std::move(hook);
}

Loader& loader() {
  // Never destroyed: the worker may still hold jobs when the program exits.
  static Loader* l = [] {
    auto* made = new Loader();
    if (const auto& dirs = paths::project_dirs()) made->set_refusal_file((dirs->cache_dir / "image_refusals").string());
    return made;
  }();
  return *l;
}

ImVec2 fit(const Texture& t, ImVec2 max) {
  if (t.width <= 0 || t.height <= 0) return ImVec2(0, 0);
  float s = std::min(max.x / static_cast<float>(t.width), max.y / static_cast<float>(t.height));
  return ImVec2(static_cast<float>(t.width) * s, static_cast<float>(t.height) * s);
}

bool draw(const Entry& e, ImVec2 size, float rounding, ImU32 tint) {
  ImVec2 p = ImGui::GetCursorScreenPos();
  ImVec2 q(p.x + size.x, p.y + size.y);
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  switch (e.status) {
    case Status::Ready:
      dl->AddImageRounded(e.texture.id, p, q, ImVec2(0, 0), ImVec2(1, 1), tint, rounding);
      return true;
    case Status::Loading: {
      float r = std::min(8.f, std::min(size.x, size.y) / 2.f - 1.f);
      if (r > 2.f) {
        ImVec2 c((p.x + q.x) / 2.f, (p.y + q.y) / 2.f);
        float a = static_cast<float>(ImGui::GetTime()) * 6.f;
        dl->PathArcTo(c, r, a, a + 4.5f, 16);
        dl->PathStroke(ImGui::GetColorU32(ImGuiCol_TextDisabled), 0, 2.f);
      }
      return false;
    }
    case Status::Failed: {
      float s = std::min(6.f, std::min(size.x, size.y) / 2.f - 1.f);
      if (s > 1.f) {
        ImVec2 c((p.x + q.x) / 2.f, (p.y + q.y) / 2.f);
        ImU32 col = ImGui::GetColorU32(ImGuiCol_TextDisabled);
        dl->AddLine(ImVec2(c.x - s, c.y - s), ImVec2(c.x + s, c.y + s), col, 1.5f);
        dl->AddLine(ImVec2(c.x - s, c.y + s), ImVec2(c.x + s, c.y - s), col, 1.5f);
      }
      if (ImGui::IsItemHovered() && !e.error.empty()) ImGui::SetTooltip("%s", e.error.c_str());
      return false;
    }
  }
  return false;
}

}  // namespace plexa::ui::image
