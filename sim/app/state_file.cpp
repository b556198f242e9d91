#include "state_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace simapp {

namespace {

std::string Reason(const std::string& what, const std::string& path, int error) {
  return what + " " + path + ": " + std::strerror(error);
}

std::string InUse(const std::string& path, const std::string& option) {
  return path + " is in use by another board-sim; give this one a file of its own (" + option + " FILE)";
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The path with every symbolic link along the last component followed; the
// file at the end need not exist yet (a link to a file still to be made).
bool FollowLinks(const std::string& path, std::string* target, std::string* error) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at;
      return true;
    }
    char link[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
    if (n < 0) {
      *error = Reason("cannot follow", at, errno);
      return false;
    }
    link[n] = '\0';
    at = link[0] == '/' ? std::string(link) : DirectoryOf(at) + "/" + link;
  }
  *error = Reason("cannot follow", path, ELOOP);
  return false;
}

bool MakeDirs(const std::string& dir, std::string* error) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      const std::string part = dir.substr(0, at);
      if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = Reason("cannot create the directory", part, errno);
        return false;
      }
    }
  }
  return true;
}

bool WriteAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The directory takes no new file, but the file itself may be written:
// rewrite it in place (not in one step, but nothing else is possible).
bool RewriteInPlace(const std::string& path, const std::vector<uint8_t>& image, std::string* error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = Reason("cannot write", path, errno);
    return false;
  }
  const bool ok = WriteAll(fd, image) && ftruncate(fd, static_cast<off_t>(image.size())) == 0;
  const int saved = errno;
  if (close(fd) != 0 || !ok) {
    *error = Reason("cannot write", path, ok ? errno : saved);
    return false;
  }
  return true;
}

// Holds back every signal that can be caught, except those a fault raises,
// while it lives: a signal that ends the program (SIGTERM, Ctrl-C from a
// script, SIGUSR1 ...) takes effect after the write, so no temporary file
// is left beside the target and no file half rewritten.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
    held_ = pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
  }
  ~SignalsHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t before_;
  bool held_ = false;
};

// The state files this program holds open (and locked): a one-off write
// onto one of them goes through its owner, so that its lock moves on to the
// new file instead of staying on the old one, unlinked by the rename.
std::vector<StateFile*>& OpenFiles() {
  static std::vector<StateFile*> files;
  return files;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

bool StateFile::read(const std::string& path, const std::string& kind, size_t size, std::vector<uint8_t>* image,
                     bool* exists, std::string* error) {
  *exists = false;
  image->clear();
  // Non-blocking: a FIFO given as the file must not hang the program.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
    *error = Reason("cannot read", path, errno);
    return false;
  }
  *exists = true;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = path + " is not a regular file";
    return false;
  }
  // A file its owner made unreadable stays unread, also for root.
  if ((st.st_mode & 0444) == 0) {
    close(fd);
    *error = Reason("cannot read", path, EACCES);
    return false;
  }
  std::vector<uint8_t> data(size + 1);
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int saved = errno;
      close(fd);
      *error = Reason("cannot read", path, saved);
      return false;
    }
    if (n == 0 || (got += static_cast<size_t>(n)) == data.size()) break;
  }
  close(fd);
  if (got != size) {
    *error = path + " is not a " + std::to_string(size) + "-byte " + kind;
    return false;
  }
  data.resize(size);
  *image = std::move(data);
  return true;
}

bool StateFile::write(const std::string& path, const std::vector<uint8_t>& image, std::string* error, int* locked) {
  const SignalsHeld hold;
  if (locked != nullptr) *locked = -1;
  std::string target;
  if (!FollowLinks(path, &target, error)) return false;
  struct stat st;
  const bool exists = stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) {
    *error = Reason("cannot write", target, errno);
    return false;
  }
  if (exists) {
    if (!S_ISREG(st.st_mode)) {
      *error = target + " is not a regular file";
      return false;
    }
    // A read-only file stays as it is, also for root.
    if ((st.st_mode & 0222) == 0) {
      *error = Reason("cannot write", target, EACCES);
      return false;
    }
    if (access(target.c_str(), W_OK) != 0) {
      *error = Reason("cannot write", target, errno);
      return false;
    }
    if (locked == nullptr) {
      // One of this program's own state files: saved by its owner, which keeps it locked.
      for (StateFile* f : OpenFiles()) {
        struct stat held;
        if (f->lockFd_ >= 0 && fstat(f->lockFd_, &held) == 0 && SameFile(held, st) && f->size_ == image.size()) {
          return f->save(image, error);
        }
      }
      // Held by another board-sim (or by this one for a part of another
      // size): replacing it would take the other's file from under its lock.
      const int probe = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (probe >= 0) {
        const bool held = flock(probe, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        close(probe);
        if (held) {
          *error = "cannot write " + target + ": it is in use by a board-sim";
          return false;
        }
      }
    }
  }
  const std::string dir = DirectoryOf(target);
  const size_t slash = target.rfind('/');
  std::string temp = dir + "/." + (slash == std::string::npos ? target : target.substr(slash + 1)) + ".XXXXXX";
  const int fd = mkstemp(&temp[0]);
  if (fd < 0) {
    const int saved = errno;
    if (exists && (saved == EACCES || saved == EROFS || saved == EPERM)) return RewriteInPlace(target, image, error);
    *error = Reason("cannot write", target, saved);
    return false;
  }
  // The new file keeps the old one's mode and owner (a new one: rw-r--r--).
  bool ok = WriteAll(fd, image) && fchmod(fd, exists ? (st.st_mode & 07777) : 0644) == 0;
  int saved = errno;
  if (ok && exists && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    if (fchown(fd, st.st_uid, st.st_gid) != 0) {}  // not permitted: the file becomes the writer's
  }
  // The new file is locked before it replaces the old one, so the lock on
  // the name is never let go in between.
  const int lockFd = locked != nullptr && ok ? dup(fd) : -1;
  if (lockFd >= 0 && flock(lockFd, LOCK_EX | LOCK_NB) != 0) {}  // new and unseen: cannot be held elsewhere
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    if (lockFd >= 0) close(lockFd);
    unlink(temp.c_str());
    *error = Reason("cannot write", target, saved);
    return false;
  }
  if (locked != nullptr) *locked = lockFd;
  return true;
}

bool StateFile::open(const std::string& path, const std::vector<uint8_t>& blank, std::vector<uint8_t>* contents,
                     std::string* error) {
  if (path.empty()) {
    *error = "no file name for the " + kind_;
    return false;
  }
  std::string target;
  if (!FollowLinks(path, &target, error)) return false;
  // Locked before it is read: another program's state is neither taken nor overwritten.
  if (!lock(target, error)) return false;
  bool exists = false;
  if (!read(target, kind_, size_, contents, &exists, error)) return false;
  if (!exists && !MakeDirs(DirectoryOf(target), error)) return false;
  target_ = target;
  if (!save(exists ? *contents : blank, error)) return false;
  // A file made new here by two programs at once: the one whose file lost is refused.
  struct stat named, held;
  if (lockFd_ < 0 || stat(target_.c_str(), &named) != 0 || fstat(lockFd_, &held) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    *error = InUse(target_, option_);
    return false;
  }
  return true;
}

bool StateFile::lock(const std::string& path, std::string* error) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return true;  // no file yet (or unreadable: read() says why)
    struct stat held, named;
    if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      return true;  // read() refuses it
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int saved = errno;
      close(fd);
      if (saved == EWOULDBLOCK) {
        *error = InUse(path, option_);
      } else {
        *error = Reason("cannot lock", path, saved);
      }
      return false;
    }
    // The name may have moved on to a newer file meanwhile (the other's save): lock that one.
    if (stat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      if (lockFd_ >= 0) close(lockFd_);
      lockFd_ = fd;
      registerOpen();
      return true;
    }
    close(fd);
  }
  *error = InUse(path, option_);
  return false;
}

void StateFile::registerOpen() {
  auto& open = OpenFiles();
  if (std::find(open.begin(), open.end(), this) == open.end()) open.push_back(this);
}

StateFile::~StateFile() {
  auto& open = OpenFiles();
  open.erase(std::remove(open.begin(), open.end(), this), open.end());
  if (lockFd_ >= 0) close(lockFd_);
}

bool StateFile::save(const std::vector<uint8_t>& image, std::string* error) {
  if (target_.empty()) {
    *error = "no file opened for the " + kind_;
    return false;
  }
  int locked = -1;
  if (!write(target_, image, error, &locked)) return false;
  if (locked >= 0) {  // the new file holds the lock now
    if (lockFd_ >= 0) close(lockFd_);
    lockFd_ = locked;
    registerOpen();
  }
  return true;
}

}  // namespace simapp
