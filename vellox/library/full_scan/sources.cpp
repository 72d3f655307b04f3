// Where candidate paths come from: the system file finder (run as a child that is held stopped
// while the scan is paused), the search index, and the scan's own bounded directory walk.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "base/folder_at.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "vellox/archive/errors.hpp"
#include "vellox/library/full_scan/internal.hpp"

namespace vellox::full_scan::detail {
namespace {

using errors::VelloxError;

constexpr std::uint64_t OUTPUT_BYTES_PER_CANDIDATE = 4096;
// Bounds the raw output before it is split, leaving room for paths that average 4096 bytes with
// their terminator.
constexpr std::uint64_t OUTPUT_CAP = MAX_CANDIDATES * OUTPUT_BYTES_PER_CANDIDATE;
// The longest wait before control gets another turn, so about the delay with which a pause or stop
// request is noticed.
constexpr std::chrono::milliseconds POLL_WAIT(250);
constexpr const char* CANDIDATE_LIMIT = "full scan exceeded the candidate safety limit";

// CandidateWalk::next hands out the finder's results without testing their names again, so these
// patterns and MANIFEST_NAMES alone decide what is reported in that mode.
constexpr std::string_view WEIGHT_PATTERNS[] = {
    "*safetensors.index.json", "*.gguf", "*.safetensors", "*.bin", "*.ckpt", "*.pt", "*.pth"};

// Closing a file made by tmpfile also removes it, so the finder's output leaves nothing behind on
// any way out.
struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// The child's standard output shares its file offset with this descriptor, so the current position
// is the number of bytes the finder has written. Seeking through the descriptor here would spoil
// the count and move the place of the finder's next write.
std::uint64_t written_bytes(int fd) {
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  if (position < 0) base::throw_errno("lseek of the finder output");
  return static_cast<std::uint64_t>(position);
}

// Splits at NUL bytes, since a path may contain a newline. Empty records are dropped and a last
// one without a terminator is kept: "a", NUL, NUL, "b" gives a and b.
std::vector<std::string> split_records(std::string_view output) {
  std::vector<std::string> records;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\0', start);
    if (end == std::string_view::npos) end = output.size();
    if (end > start) records.emplace_back(output.substr(start, end - start));
    start = end + 1;
  }
  return records;
}

// Kills and reaps a child that an error leaves running, then lets the error go on.
template <typename Body>
void killing_on_error(base::process::Child& child, Body&& body) {
  try {
    body();
  } catch (...) {
    // A child already collected gets no signal, because its process id may have been reused.
    if (!child.exited()) child.send_signal(SIGKILL);
    // SIGKILL also ends a process held by SIGSTOP, so this wait cannot hang on a paused finder.
    child.wait();
    throw;
  }
}

}  // namespace

// Builds: finder -x root ( -type d ( names and excluded paths ) -prune ) -o ( -type f ( patterns )
// -print0 ). The arguments reach the program without a shell, so parentheses and stars need no
// quoting.
std::vector<std::string> finder_arguments(const fs::path& finder, const fs::path& root,
                                          const std::vector<fs::path>& excluded) {
  std::vector<std::string> prunes;
  for (const std::string_view name : SKIP_DIRECTORY_NAMES) {
    if (!prunes.empty()) prunes.push_back("-o");
    prunes.insert(prunes.end(), {"-iname", std::string(name)});
  }
  for (const fs::path& path : excluded) {
    if (!prunes.empty()) prunes.push_back("-o");
    prunes.insert(prunes.end(), {"-path", path.string()});
  }
  std::vector<std::string> matches;
  for (const std::string_view name : MANIFEST_NAMES) {
    if (!matches.empty()) matches.push_back("-o");
    matches.insert(matches.end(), {"-iname", std::string(name)});
  }
  for (const std::string_view pattern : WEIGHT_PATTERNS) {
    // Each pattern brings its own leading -o, which relies on at least one manifest name being in
    // the list already.
    matches.insert(matches.end(), {"-o", "-iname", std::string(pattern)});
  }
  std::vector<std::string> argv{finder.string(), "-x", root.string(), "(", "-type", "d", "("};
  argv.insert(argv.end(), prunes.begin(), prunes.end());
  // The prune group comes first: a folder it matches is not descended into, and the file group is
  // tried just for entries where it fails.
  argv.insert(argv.end(), {")", "-prune", ")", "-o", "(", "-type", "f", "("});
  argv.insert(argv.end(), matches.begin(), matches.end());
  argv.insert(argv.end(), {")", "-print0", ")"});
  return argv;
}

std::vector<fs::path> scan_find_candidates(const fs::path& finder, const fs::path& root,
                                           const std::vector<fs::path>& excluded,
                                           const Control& control, Warnings& warnings) {
  // A file, not a pipe: the finder never blocks on a full pipe while the scan is paused.
  const std::unique_ptr<std::FILE, FileCloser> capture(std::tmpfile());
  if (!capture) base::throw_errno("cannot create the finder output");
  const int out = ::fileno(capture.get());
  std::optional<base::process::Child> started;
  try {
    started.emplace(base::process::Child::spawn(
        {.argv = finder_arguments(finder, root, excluded),
         .environment = base::process::current_environment(),
         .stdin_spec = {.kind = base::process::Stream::Null},
         .stdout_spec = {.kind = base::process::Stream::Descriptor, .fd = out},
         .stderr_spec = {.kind = base::process::Stream::Null}}));
  } catch (const std::system_error&) {
    // The original system error stays attached as the nested exception, so the cause of the failed
    // start is not lost.
    std::throw_with_nested(VelloxError("macOS full scan traversal is unavailable"));
  }
  base::process::Child& child = *started;
  base::process::ExitStatus status;
  killing_on_error(child, [&] {
    // One turn checks the output size, gives the finder up to 250 ms, then holds it stopped while
    // control runs. Control may block for as long as the scan is paused, and the finder does no
    // disk work in that time.
    for (;;) {
      // Checked on every turn, so a runaway listing is cut off while it grows and not after it has
      // filled the disk.
      if (written_bytes(out) > OUTPUT_CAP) throw VelloxError(CANDIDATE_LIMIT);
      if (const auto ended = child.wait_for(POLL_WAIT)) {
        status = *ended;
        return;
      }
      if (::kill(child.pid(), SIGSTOP) != 0) {
        // The finder ended between the wait and the signal; the next wait collects its status.
        if (errno == ESRCH) continue;
        base::throw_errno("cannot stop the finder");
      }
      try {
        if (control) control();
      } catch (...) {
        // Control throws to end the scan. The finder is resumed first, then killing_on_error kills
        // and reaps it.
        child.send_signal(SIGCONT);
        throw;
      }
      child.send_signal(SIGCONT);
    }
  });
  if (!status.success()) {
    // A finder that met folders it could not read still listed everything else.
    if (!(status.code && *status.code == 1)) throw VelloxError("macOS full scan traversal failed");
    // Raised directly and not through unreadable(), because the finder's error output is discarded
    // and no folder can be named.
    ++warnings.unreadable_folders;
  }
  // Measured again after the exit, since the finder may have written more after the last check in
  // the loop.
  const std::uint64_t size = written_bytes(out);
  if (size > OUTPUT_CAP) throw VelloxError(CANDIDATE_LIMIT);
  std::string output(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  try {
    // Read from offset 0 explicitly, because the shared position stands at the end of the output.
    have = base::read_at(
        out, std::span(reinterpret_cast<std::uint8_t*>(output.data()), output.size()), 0);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "cannot read the finder output");
  }
  // A shorter read leaves zero bytes at the end, which are cut off before splitting.
  output.resize(have);
  std::vector<std::string> records = split_records(output);
  // The byte cap alone does not bound the count: with records of 64 bytes, 64 times MAX_CANDIDATES
  // would still fit.
  if (records.size() > MAX_CANDIDATES) throw VelloxError(CANDIDATE_LIMIT);
  std::vector<fs::path> paths;
  paths.reserve(records.size());
  for (std::string& record : records) paths.emplace_back(std::move(record));
  return paths;
}

// An index that cannot be started or exits with a failure gives none, so a caller can turn to
// another source. Too much output, a failing poll, a path that is not UTF-8 or an exception from
// control is thrown instead.
std::optional<std::vector<fs::path>> spotlight_candidates(const fs::path& index,
                                                          const fs::path& root,
                                                          const Control& control) {
  std::optional<base::process::Child> started;
  try {
    started.emplace(base::process::Child::spawn(
        {.argv = {index.string(), "-0", "-onlyin", root.string(), std::string(INDEX_QUERY)},
         .environment = base::process::current_environment(),
         // Not the service's own input, which carried its session token.
         .stdin_spec = {.kind = base::process::Stream::Null},
         .stdout_spec = {.kind = base::process::Stream::Pipe},
         .stderr_spec = {.kind = base::process::Stream::Pipe}}));
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  base::process::Child& child = *started;
  std::string output;
  base::process::ExitStatus status;
  killing_on_error(child, [&] {
    // The error output is read and dropped. Left unread, its pipe could fill up and block the
    // child before it finishes its list.
    int fds[2] = {child.stdout_pipe().get(), child.stderr_pipe().get()};
    bool open[2] = {true, true};
    char block[65536];
    auto wait_started = std::chrono::steady_clock::now();
    for (;;) {
      if (open[0] || open[1]) {
        pollfd polled[2];
        nfds_t count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
          if (!open[i]) continue;
          polled[count] = {.fd = fds[i], .events = POLLIN, .revents = 0};
          // Closed pipes are left out of the polled array, so positions shift and this maps them
          // back: with stdout closed, entry 0 is stderr and which[0] is 1.
          which[count++] = i;
        }
        const auto left = POLL_WAIT - std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - wait_started);
        // Clamped at zero because poll waits forever on a negative timeout: after 300 ms the
        // remainder would be -50.
        const int ready = ::poll(polled, count, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno != EINTR) base::throw_errno("cannot wait for the search index");
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
          // Any event leads to a read, not just POLLIN, since a hang-up has to be read to see the
          // end of the stream.
          if (polled[i].revents == 0) continue;
          std::optional<std::size_t> got;
          try {
            got = base::process::read_pipe(
                polled[i].fd, std::span(reinterpret_cast<std::uint8_t*>(block), sizeof block));
          } catch (const std::system_error&) {
            got = 0;  // unreadable: treated as ended
          }
          // No value means neither data nor an end, so the pipe stays open for the next turn.
          if (!got) continue;
          if (*got == 0) {
            open[which[i]] = false;
          } else if (which[i] == 0) {
            output.append(block, *got);
            // Bounded like the finder's output.
            if (output.size() > OUTPUT_CAP) throw VelloxError(CANDIDATE_LIMIT);
          }
        }
      } else if (const auto ended = child.wait_for(POLL_WAIT)) {
        status = *ended;
        return;
      }
      if (!open[0] && !open[1]) {
        // With both pipes closed the child is about to end, so its status is asked for at once,
        // without waiting.
        if (const auto ended = child.poll()) {
          status = *ended;
          return;
        }
      }
      // Tested even while output keeps arriving, so a busy index cannot hold off a stop request.
      // The child is not stopped by a signal here; if control blocks, a full pipe holds it back.
      if (std::chrono::steady_clock::now() - wait_started >= POLL_WAIT) {
        if (control) control();
        // Restarted after control returns, so the time spent paused does not count towards the
        // next interval.
        wait_started = std::chrono::steady_clock::now();
      }
    }
  });
  // Whatever was printed before a failure is dropped, so a partial list is not mistaken for a
  // complete one.
  if (!status.success()) return std::nullopt;
  std::vector<fs::path> paths;
  for (std::string& record : split_records(output)) {
    if (!base::is_valid_utf8(record)) {
      throw std::invalid_argument("search index path is not valid UTF-8");
    }
    paths.emplace_back(std::move(record));
  }
  return paths;
}

// ---- The walk -----------------------------------------------------------------------------------

struct CandidateWalk::State {
  // A folder to visit: its name in the folder open at `parent` (the root has none) and the
  // identity it had when it was checked. It is opened below that descriptor, never by its path,
  // so what replaces it after the check (a link above all) is not what is listed.
  struct Pending {
    // Shared by all subfolders queued from one folder; the descriptor closes when the last of them
    // has been visited.
    std::shared_ptr<const base::UniqueFd> parent;
    std::string name;
    fs::path path;
    base::FileIdentity identity;
  };

  fs::path root;
  std::vector<fs::path> excluded;
  Control control;
  std::function<void(std::uint64_t files)> on_folder;
  std::optional<fs::path> finder;
  // Borrowed from the caller, whose object has to outlive the walk.
  Warnings* warnings = nullptr;
  bool started = false;
  // The finder's list, handed out in order.
  std::vector<fs::path> found;
  std::size_t next_found = 0;
  // The walk: folders still to visit (deepest last) and the files of the folder being handed out.
  std::uint64_t directories = 0;
  // Unset when the root's status could not be read or is not a folder's; the device comparison is
  // then left out.
  std::optional<std::uint64_t> device;
  std::vector<Pending> pending;
  fs::path folder;
  std::vector<std::string> files;
  std::size_t next_file = 0;

  // The folder opened below its checked parent; none when it cannot be opened or is no longer
  // the folder that was checked, or when its path no longer leads to it (a folder above it
  // swapped for a link), since the files are handed out by path.
  std::optional<base::UniqueFd> open_pending(const Pending& next) {
    base::UniqueFd fd;
    try {
      fd = next.parent ? base::open_directory_at(next.parent->get(), next.name)
                       : base::open_directory(next.path, false);
      const base::FileStatus opened = base::stat_fd(fd.get());
      // The root carries no recorded identity, so this comparison applies to subfolders alone.
      if (next.parent && !(opened.identity() == next.identity)) return std::nullopt;
      const std::optional<base::FileStatus> named = base::lstat_path(next.path);
      // A folder that was replaced or moved is passed over without a warning; only system errors
      // below reach the unreadable count.
      if (!named || !(named->identity() == opened.identity())) return std::nullopt;
    } catch (const std::system_error&) {
      count_unreadable(next.path);
      return std::nullopt;
    }
    return fd;
  }

  // Lists the next folder; false when the walk is over.
  bool visit_next_folder() {
    // Folders that cannot be opened or listed are passed over here, so true means that one folder
    // really was listed, though it may hold no files.
    while (!pending.empty()) {
      const Pending next = std::move(pending.back());
      pending.pop_back();
      std::optional<base::UniqueFd> fd = open_pending(next);
      if (!fd) continue;
      std::optional<base::FolderListing> listing = base::list_folder_split_fd(fd->get());
      if (!listing) {
        count_unreadable(next.path);
        continue;
      }
      folder = next.path;
      if (on_folder) on_folder(listing->files.size());
      // Between folders: a stop request ends the walk here.
      if (control) control();
      // Exactly MAX_DIRECTORIES folders may be listed and the next one throws. Folders that failed
      // to open are not counted.
      if (++directories > MAX_DIRECTORIES) {
        throw VelloxError("full scan exceeded the directory safety limit");
      }
      // The descriptor moves into shared ownership so that the subfolders can be opened below it
      // later. Depth-first order keeps the number held open near the depth of the walk.
      const auto parent = std::make_shared<const base::UniqueFd>(std::move(*fd));
      std::vector<Pending> children;
      for (const std::string& name : listing->directories) {
        if (is_skipped_directory(name)) continue;
        const fs::path child = folder / name;
        if (is_excluded(child, excluded)) continue;
        // Checked below the folder just listed. Links are not entered, nor other devices
        // (network and FUSE mounts among them).
        std::optional<base::FileStatus> status;
        try {
          status = base::lstat_at(parent->get(), name);
        } catch (const std::system_error&) {
          // A subfolder that cannot be examined is left out without a warning.
          continue;
        }
        if (!status || status->is_symlink() || !status->is_directory()) continue;
        if (device && status->device != *device) continue;
        children.push_back(Pending{parent, name, child, status->identity()});
      }
      // Pushed in reverse because the stack is taken from the back: a, b, c go in as c, b, a, so a
      // and its whole subtree come before b.
      for (auto child = children.rbegin(); child != children.rend(); ++child) {
        pending.push_back(std::move(*child));
      }
      files = std::move(listing->files);
      next_file = 0;
      return true;
    }
    return false;
  }

  // Looks at the path once more: a folder that has vanished or become something else is no
  // warning, while a path that cannot even be examined counts as one.
  void count_unreadable(const fs::path& path) {
    try {
      const std::optional<base::FileStatus> status = base::lstat_path(path);
      if (status && status->is_directory()) warnings->unreadable(path);
    } catch (const std::system_error&) {
      warnings->unreadable(path);
    }
  }
};

// Touches no disk and starts no child; the work begins with the first call of next(), so errors
// surface there.
CandidateWalk::CandidateWalk(fs::path root, std::vector<fs::path> excluded, Control control,
                             std::optional<fs::path> finder, Warnings& warnings,
                             std::function<void(std::uint64_t files)> on_folder)
    : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->excluded = std::move(excluded);
  state_->control = std::move(control);
  state_->on_folder = std::move(on_folder);
  state_->finder = std::move(finder);
  state_->warnings = &warnings;
}

// Defined here because destroying the unique_ptr needs the complete State type.
CandidateWalk::~CandidateWalk() = default;

std::optional<fs::path> CandidateWalk::next() {
  State& s = *state_;
  if (!s.started) {
    // Set before the work, so if the finder throws, a later call does not run it again but sees an
    // empty list.
    s.started = true;
    if (s.finder) {
      s.found = scan_find_candidates(*s.finder, s.root, s.excluded, s.control, *s.warnings);
    } else {
      // An error here merely leaves the device unset; opening the root afterwards decides whether
      // it can be read.
      try {
        if (const auto status = base::lstat_path(s.root); status && status->is_directory()) {
          s.device = status->device;
        }
      } catch (const std::system_error&) {
      }
      s.pending.push_back(State::Pending{nullptr, std::string(), s.root, {}});
    }
  }
  if (s.finder) {
    if (s.next_found >= s.found.size()) return std::nullopt;
    // Moved out of the list, since each entry is handed out once.
    return std::move(s.found[s.next_found++]);
  }
  // Hands out the current folder's candidates before listing another, so one folder's file names
  // are held at a time. A folder without candidates just leads to another round.
  for (;;) {
    while (s.next_file < s.files.size()) {
      const std::string& name = s.files[s.next_file++];
      // The folded name serves the test alone; the returned path keeps the spelling found on disk.
      if (is_candidate_name(fold(name))) return s.folder / name;
    }
    if (!s.visit_next_folder()) return std::nullopt;
  }
}

}  // namespace vellox::full_scan::detail
