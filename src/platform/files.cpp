/*
 * Replaces a file by filling a uniquely named sibling, flushing it and moving it over the target,
 * once with Win32 calls and once with POSIX calls. The order matters: the contents are flushed and
 * the handle closed before the move, so the target's name never leads to a half-written file. Once
 * the sibling exists, a failed step goes through the local `fail`, which closes what is still
 * open, deletes the sibling and words the error with Failed. The counter behind the sibling's name
 * is the only state that calls share.
 */
#include "platform/files.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/error_text.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

// Atomic, so that threads writing at the same time get different names; the process id in the name
// keeps processes apart.
std::atomic<unsigned> tempCounter{0};

base::Error Failed(std::string_view what, const std::string& path, const std::error_code& ec) {
  return base::Error::New(fmt::format("cannot {} {}: {}", what, path, ErrorText(ec)));
}

}  // namespace

#if defined(_WIN32)

namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so no terminator is counted,
  // and empty input has returned above because the function rejects a length of 0.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::error_code LastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

}  // namespace

base::Status ReplaceFileAtomically(const std::string& path, std::string_view contents) {
  const std::filesystem::path target(Wide(path));
  if (path.empty() || !target.has_filename()) return base::Error::New(fmt::format("cannot write {}: not a file name", path));
  const std::filesystem::path folder = target.parent_path();
  HANDLE h = INVALID_HANDLE_VALUE;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    temp = folder / (L"." + target.filename().wstring() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                     std::to_wstring(tempCounter++));
    h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Only a name that is already taken is worth another number; any other error would come back
    // each time.
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) return Failed("create a file beside", path, LastError());
  auto fail = [&](std::string_view what) {
    // Read first, since closing the handle or deleting the file can overwrite the thread's last
    // error.
    const std::error_code ec = LastError();
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    DeleteFileW(temp.c_str());
    return Failed(what, path, ec);
  };
  while (!contents.empty()) {
    // WriteFile takes a 32-bit length, so large contents go in pieces of at most 1 GiB: 2.5 GiB
    // takes at least three writes.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(contents.size(), 1u << 30));
    DWORD written = 0;
    if (WriteFile(h, contents.data(), chunk, &written, nullptr) == 0 || written == 0) return fail("write");
    contents.remove_prefix(written);
  }
  if (FlushFileBuffers(h) == 0) return fail("write");
  CloseHandle(h);
  // The file was opened without sharing, so it has to be closed before it can be moved; the reset
  // keeps `fail` from closing the handle a second time.
  h = INVALID_HANDLE_VALUE;
  // A reader that has the old file open without FILE_SHARE_DELETE (a collector reading it)
  // makes the replacement fail for as long as it reads.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return {};
    const DWORD code = GetLastError();
    // Attempts 0 to 20 make 21 tries with 20 pauses of 50 ms, one second in all. Errors other than
    // these two end the loop at once.
    if (attempt >= 20 || (code != ERROR_ACCESS_DENIED && code != ERROR_SHARING_VIOLATION)) break;
    Sleep(50);
  }
  return fail("replace");
}

#else

base::Status ReplaceFileAtomically(const std::string& path, std::string_view contents) {
  const std::filesystem::path target(path);
  if (path.empty() || !target.has_filename()) return base::Error::New(fmt::format("cannot write {}: not a file name", path));
  const std::filesystem::path folder = target.parent_path();
  int fd = -1;
  std::string temp;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // In the target's own folder, because rename cannot cross file systems.
    temp = (folder / fmt::format(".{}.tmp-{}-{}", target.filename().string(), getpid(), tempCounter++)).string();
    // Not mkstemp: its file is for its owner alone, and a collector may run as another user.
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Failed("create a file beside", path, {errno, std::generic_category()});
  // Takes the error as an argument because close and unlink may change errno.
  auto fail = [&](std::string_view what, int err) {
    if (fd >= 0) close(fd);
    unlink(temp.c_str());
    return Failed(what, path, {err, std::generic_category()});
  };
  while (!contents.empty()) {
    const ssize_t n = write(fd, contents.data(), contents.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so a full disk is reported in its place.
    if (n <= 0) return fail("write", n < 0 ? errno : ENOSPC);
    contents.remove_prefix(static_cast<size_t>(n));
  }
  if (fsync(fd) != 0) return fail("write", errno);
  const int closed = close(fd);
  // Cleared before the result is looked at: even after a failed close the number may already
  // belong to a file another thread opened.
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (rename(temp.c_str(), path.c_str()) != 0) return fail("replace", errno);
  // The rename itself to the disk too; a folder that cannot be synced changes nothing above.
  const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

#endif

}  // namespace platform
