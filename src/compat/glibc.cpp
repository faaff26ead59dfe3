// GCC 12's libstdc++.a and libgcc_eh.a, built on Debian 12 against glibc
// 2.36, call two functions that glibc 2.34 lacks. Neither has an older
// version to pin a reference to, so the programs that carry those archives
// define them here. Hidden: the archives' references, in the same link, bind
// to them, and nothing is exported, so on a newer glibc the shared libraries
// still call glibc's own.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

// The unwinder's way (glibc 2.35) to the unwind tables of the object holding
// an address, which it finds as libgcc did before 2.35: from the program
// headers that dl_iterate_phdr lists. The unwinder reads the eh_frame
// address alone (x86-64 has no eh_dbase).
extern "C" __attribute__((visibility("hidden"))) int _dl_find_object(void* address, struct dl_find_object* result) noexcept {
  struct Search {
    std::uintptr_t address;
    struct dl_find_object* result;
    bool found;
  } search{reinterpret_cast<std::uintptr_t>(address), result, false};
  ::dl_iterate_phdr(
      [](struct dl_phdr_info* object, size_t, void* data) -> int {
        auto* search = static_cast<Search*>(data);
        std::uintptr_t start = UINTPTR_MAX, end = 0;
        bool holds = false;
        void* ehFrame = nullptr;
        for (ElfW(Half) i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& header = object->dlpi_phdr[i];
          const std::uintptr_t from = object->dlpi_addr + header.p_vaddr;
          if (header.p_type == PT_LOAD) {
            start = std::min(start, from);
            end = std::max(end, from + header.p_memsz);
            holds = holds || (search->address >= from && search->address < from + header.p_memsz);
          } else if (header.p_type == PT_GNU_EH_FRAME) {
            ehFrame = reinterpret_cast<void*>(from);
          }
        }
        if (!holds) return 0;
        *search->result = {};
        search->result->dlfo_map_start = reinterpret_cast<void*>(start);
        search->result->dlfo_map_end = reinterpret_cast<void*>(end);
        search->result->dlfo_eh_frame = ehFrame;
        search->found = true;
        return 1;
      },
      &search);
  return search.found ? 0 : -1;
}

// std::random_device's "arc4random" source (glibc 2.36), linked in with the
// rest of random_device though the programs use none: the kernel's random
// numbers by getrandom (glibc 2.25), which blocks only until the kernel's
// pool is first ready and fills a request of up to 256 bytes whole.
extern "C" __attribute__((visibility("hidden"))) std::uint32_t arc4random() noexcept {
  std::uint32_t value = 0;
  while (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
    // glibc's arc4random cannot fail either: it ends the process.
    if (errno != EINTR) std::abort();
  }
  return value;
}
