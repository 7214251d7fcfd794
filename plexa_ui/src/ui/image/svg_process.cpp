/*
 * Draws an SVG document in a child process, so that a crash or endless work there ends as an error
 * text here. The constructor checks the document, copies it into an in-memory file and spawns the
 * drawing program. run_for then lets the child work in slices of processor time, halting it with
 * SIGSTOP between slices and waking it with SIGCONT. Once the child is reaped, its exit status and
 * the reply in a second in-memory file become one DrawnSvg, which take hands over. A set outcome
 * means nothing is left to run.
 */
#include "ui/image/image.hpp"
#include "ui/image/svg_wire.hpp"

#include "logging/log.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace plexa::ui::image {

namespace {

constexpr std::string_view kTarget = "plexa_ui::ui::image";

// Zero or less stands for no override, and cpu_budget then falls back to kSvgCpuSeconds.
std::atomic<double> g_cpu_budget{0};

double cpu_budget() {
  const double b = g_cpu_budget.load();
  return b > 0 ? b : kSvgCpuSeconds;
}

bool executable(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The program beside the running executable wins; the path fixed at build time is tried only after
// it. An empty path means neither was usable.
std::filesystem::path find_program() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec)
    if (auto beside = self.parent_path() / wire::kProgram; executable(beside)) return beside;
#ifdef PLEXA_SVG_DRAW_BUILT
  if (executable(PLEXA_SVG_DRAW_BUILT)) return PLEXA_SVG_DRAW_BUILT;
#endif
  return {};
}

// Resetting to -1 makes a second call harmless, which run_for and the destructor rely on when both
// close the reply.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A write may take only part of the bytes or be interrupted, so it goes on with the rest until
// none is left.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Uses pread because the child shares the reply's file offset and leaves it after its last byte,
// where a plain read would find nothing. Reaching the end before n bytes counts as failure.
bool read_at(int fd, void* out, std::size_t n, off_t at) {
  char* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    at += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

void set_svg_cpu_budget_for_tests(double seconds) { g_cpu_budget = seconds; }

std::string svg_draw_program() {
  // Searched once; the answer, even an empty one, stays for the life of the process.
  static const std::string found = find_program().string();
  return found;
}

struct SvgDrawing::Impl {
  // Above zero only while there is a child to reap. It goes back to -1 afterwards because the
  // system may give the number to another process, which a late signal would hit.
  pid_t pid = -1;
  int out = -1;  // the reply, written by the process
  clockid_t clock{};
  bool has_clock = false;
  bool stopped = false;
  bool over_budget = false;  // ended by us past its processor time
  bool went_quiet = false;   // ended by us: it ran long without using the processor
  double budget = kSvgCpuSeconds;
  // Summed from the polling sleeps in run_for, so time spent stopped between slices does not
  // count.
  double running_for = 0;  // seconds of the clock on the wall it was let run
  PixelBudget pixels;
  std::optional<DrawnSvg> outcome;

  // `lasting` is true where the failure is laid to the document and false where it is laid to the
  // surroundings, such as a missing program or a failed start.
  void end_with(std::string why, bool lasting) {
    outcome = DrawnSvg{std::unexpected(std::move(why)), lasting, outcome ? outcome->cpu_seconds : 0};
  }

  void start(std::string_view bytes) {
    const std::string program = svg_draw_program();
    if (program.empty()) return end_with("SVG not drawn: the drawing program (plexa_ui_svg_draw) is missing", false);
    int in = ::memfd_create("plexa-svg-in", MFD_CLOEXEC);
    out = ::memfd_create("plexa-svg-out", MFD_CLOEXEC);
    // Writing leaves the offset at the end and the child shares that offset, so without the seek
    // back it would read an empty document.
    if (in < 0 || out < 0 || !write_all(in, bytes) || ::lseek(in, 0, SEEK_SET) != 0) {
      close_fd(in);
      return end_with(fmt::format("SVG not drawn: no room for its drawing ({})", std::strerror(errno)), false);
    }
    // The order has to match the command line in svg_wire.hpp. The budget is rounded up to whole
    // seconds, 2.5 becoming 3, so the child's limit is never below the one run_for enforces. argv
    // points into these strings, which must therefore outlive the spawn.
    const std::vector<std::string> args = {program,
                                           std::to_string(pixels.max_pixels),
                                           std::to_string(pixels.svg_side),
                                           std::to_string(pixels.svg_most_side),
                                           std::to_string(static_cast<long>(std::ceil(budget))),
                                           std::to_string(kSvgAddressSpace),
                                           std::to_string(::getpid())};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Actions run in the order they were added: the copies onto 0 and 1 have to exist before
    // closefrom drops the originals.
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // What the toolkit says about a hostile document is no news for the program's own error output.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Nothing else of ours goes with it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals would be inherited. A child with SIGXCPU blocked, for one, would
    // not be ended by it as settle expects.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in);
    // posix_spawn returns the error instead of setting errno, and pid is not dependable after a
    // failure, so it is reset before the destructor can look at it.
    if (rc != 0) {
      pid = -1;
      return end_with(fmt::format("SVG not drawn: its drawing program could not start ({})", std::strerror(rc)), false);
    }
    // Without this clock cpu_now reads 0 and the budget test in run_for cannot fire; the quiet
    // limit still ends the child.
    has_clock = ::clock_getcpuclockid(pid, &clock) == 0;
  }

  double cpu_now() const {
    timespec t{};
    if (!has_clock || ::clock_gettime(clock, &t) != 0) return 0;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  }

  void signal(int sig) const {
    if (pid > 0) ::kill(pid, sig);
  }

  // Reaps the process (waiting when `block`); true once it is gone and the outcome known.
  bool reap(bool block) {
    int status = 0;
    rusage ru{};
    pid_t r;
    // With WNOHANG, 0 means the child has not ended yet. An error other than EINTR counts as gone
    // and reaches settle as status -1.
    do r = ::wait4(pid, &status, block ? 0 : WNOHANG, &ru);
    while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    pid = -1;
    const double cpu = r > 0 ? seconds_of(ru.ru_utime) + seconds_of(ru.ru_stime) : 0;
    settle(r > 0 ? status : -1, cpu);
    // Written after settle, because settle replaces the outcome and does not know the final time.
    outcome->cpu_seconds = cpu;
    return true;
  }

  // Our own kills are tested first, since by status alone they look like any other SIGKILL.
  // over_budget holds even if the child finished just before the signal reached it.
  void settle(int status, double cpu) {
    // A SIGKILL we did not send counts as running out of time only if the budget was used up: with
    // a budget of 10 s, one at 10.2 s is reported as too slow, one at 3 s as a failure.
    if (over_budget || (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU) ||
        (status >= 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && cpu >= budget))
      return end_with(fmt::format("SVG not drawn: drawing it took more than {:g} s of processor time", budget), true);
    if (went_quiet) return end_with("SVG not drawn: its drawing program stopped answering", false);
    if (status < 0) return end_with("SVG not drawn: its drawing program was lost", false);
    if (WIFSIGNALED(status))
      return end_with(
          fmt::format("SVG not drawn: drawing it failed (signal {}: out of memory, or a fault)", WTERMSIG(status)),
          true);
    if (WEXITSTATUS(status) != 0)
      return end_with(fmt::format("SVG not drawn: its drawing program failed (status {})", WEXITSTATUS(status)),
                      WEXITSTATUS(status) < 64);
    read_reply();
  }

  void read_reply() {
    struct stat st {};
    wire::Reply head;
    // Reply is constructed with the right magic already in it, so the magic proves something only
    // after read_at has filled the whole header.
    if (::fstat(out, &st) != 0 || !read_at(out, &head, sizeof head, 0) || head.magic != wire::kMagic)
      return end_with("SVG not drawn: its drawing program gave no answer", false);
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    if (!head.drawn) {
      // The header was read in full, so size is at least sizeof head and the subtraction cannot
      // wrap. A claim of 10000 bytes with 300 present gives 300.
      std::string why(std::min<std::size_t>({head.text_bytes, 4096, size - sizeof head}), '\0');
      if (!read_at(out, why.data(), why.size(), sizeof head)) why = "SVG could not be drawn";
      return end_with(std::move(why), true);
    }
    // Pixels no larger than were asked for, and as many as it says.
    const std::size_t px = std::size_t{head.width} * head.height;
    // The file size must match exactly: 100 × 50 pixels need the 20 header bytes plus 20000. This
    // check comes before the buffer is sized from the child's numbers.
    if (head.width == 0 || head.height == 0 || head.width > kMaxSide || head.height > kMaxSide ||
        px > std::max<std::size_t>(pixels.max_pixels, 1) || size != sizeof head + px * 4)
      return end_with("SVG not drawn: its drawing program answered out of bounds", false);
    Decoded d;
    d.width = static_cast<int>(head.width);
    d.height = static_cast<int>(head.height);
    d.rgba.resize(px * 4);
    if (!read_at(out, d.rgba.data(), d.rgba.size(), sizeof head))
      return end_with("SVG not drawn: its pixels could not be read", false);
    outcome = DrawnSvg{std::move(d), true, 0};
  }
};

SvgDrawing::SvgDrawing(std::string_view bytes, const PixelBudget& pixels) : impl_(std::make_unique<Impl>()) {
  // Pixels and budget are set before start, which passes both to the child.
  impl_->pixels = pixels;
  impl_->budget = cpu_budget();
  if (auto problem = svg_work_problem(bytes)) {
    impl_->end_with("SVG not drawn: " + *problem, true);
    return;
  }
  impl_->start(bytes);
}

// SIGKILL also ends a stopped child, and the blocking reap keeps it from staying behind as a
// zombie.
SvgDrawing::~SvgDrawing() {
  if (impl_->pid > 0) {
    impl_->signal(SIGKILL);
    impl_->reap(true);
  }
  close_fd(impl_->out);
}

// Returns true once the outcome is known, and false when this slice is used up and the child is
// left stopped for a later call.
bool SvgDrawing::run_for(double cpu_seconds) {
  Impl& d = *impl_;
  if (d.outcome) return true;
  if (d.stopped) {
    d.signal(SIGCONT);
    d.stopped = false;
  }
  const double from = d.cpu_now();
  // A drawing that uses no processor time for this long has hung on something.
  const double quiet_limit = std::max(60.0, 20 * d.budget);
  constexpr auto kPoll = std::chrono::milliseconds(4);
  for (;;) {
    // Reaping comes first, so a child that ended by itself is judged by its own result before the
    // limits are looked at.
    if (d.reap(false)) break;
    const double used = d.cpu_now();
    // The budget covers all calls together, the slice only this one: with a budget of 10 and
    // slices of 2, a call that begins at 4 stops the child at about 6.
    if (used >= d.budget) {
      d.over_budget = true;
      d.signal(SIGKILL);
      d.reap(true);
      break;
    }
    if (d.running_for > quiet_limit) {
      d.went_quiet = true;
      d.signal(SIGKILL);
      d.reap(true);
      break;
    }
    if (used - from >= cpu_seconds) {
      d.signal(SIGSTOP);
      d.stopped = true;
      return false;
    }
    std::this_thread::sleep_for(kPoll);
    d.running_for += std::chrono::duration<double>(kPoll).count();
  }
  close_fd(d.out);
  if (!d.outcome->result)
    logging::debug(kTarget, "SVG drawing ended after {:.2f} s of processor time: {}", d.outcome->cpu_seconds,
                   d.outcome->result.error());
  return true;
}

// Moves the result out, so it is meant to be called once; without an outcome it returns a default
// DrawnSvg.
DrawnSvg SvgDrawing::take() { return impl_->outcome ? std::move(*impl_->outcome) : DrawnSvg{}; }

double SvgDrawing::cpu_seconds() const { return impl_->outcome ? impl_->outcome->cpu_seconds : impl_->cpu_now(); }

DrawnSvg draw_svg(std::string_view bytes, const PixelBudget& pixels) {
  SvgDrawing d(bytes, pixels);
  // One slice is four times the default budget, so the loop repeats only when a larger budget has
  // been set.
  while (!d.run_for(kSvgCpuSeconds * 4)) {}
  return d.take();
}

}  // namespace plexa::ui::image
