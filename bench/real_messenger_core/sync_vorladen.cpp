// Preloaded into a child process: counts its fsync and fdatasync calls into the 64-bit count in
// the file that KELTO_SYNC_ZAEHLER names, shared with the benchmark that reads it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace {

std::atomic<std::uint64_t>* zahl() {
  static std::atomic<std::uint64_t>* z = []() -> std::atomic<std::uint64_t>* {
    const char* pfad = std::getenv("KELTO_SYNC_ZAEHLER");
    if (!pfad) return nullptr;
    const int fd = ::open(pfad, O_RDWR);
    if (fd < 0) return nullptr;
    void* p = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    return p == MAP_FAILED ? nullptr : static_cast<std::atomic<std::uint64_t>*>(p);
  }();
  return z;
}

template <typename F>
F echt(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

void zaehle() {
  if (std::atomic<std::uint64_t>* z = zahl()) z->fetch_add(1);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  static const auto weiter = echt<int (*)(int)>("fsync");
  zaehle();
  return weiter(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  static const auto weiter = echt<int (*)(int)>("fdatasync");
  zaehle();
  return weiter(fd);
}
