#include "memory_return_pace.hpp"

#include <dlfcn.h>
#include <link.h>

namespace velmora {

namespace {
constexpr const char* kPeriodSymbol = "pas_scavenger_period_in_milliseconds";
}

PaceOutcome pace_memory_return(std::chrono::milliseconds period) {
  void* address = dlsym(RTLD_DEFAULT, kPeriodSymbol);
  if (!address) return PaceOutcome::NoSuchAllocator;
  // Only a double-sized variable that holds a plausible period now is taken for the knob: another
  // WebKit could give the name another meaning, and a wrong write would stop memory going back.
  Dl_info info{};
  void* entry = nullptr;
  if (!dladdr1(address, &info, &entry, RTLD_DL_SYMENT) || !entry ||
      static_cast<const ElfW(Sym)*>(entry)->st_size != sizeof(double))
    return PaceOutcome::Unrecognised;
  auto* knob = static_cast<double*>(address);
  if (!(*knob >= 1.0 && *knob <= 60000.0)) return PaceOutcome::Unrecognised;
  *knob = static_cast<double>(period.count());
  return PaceOutcome::Set;
}

}  // namespace velmora
