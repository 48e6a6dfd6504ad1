#include "memory_return_pace.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

namespace velmora {
namespace {

// Its own program: the knob exists only once WebKit's script engine is loaded, which no other
// test binary does.
TEST(MemoryReturnPace, SetOnlyWhereTheAllocatorKnobIsRecognised) {
  EXPECT_EQ(pace_memory_return(kMemoryReturnPace), PaceOutcome::NoSuchAllocator);

  void* engine = dlopen("libjavascriptcoregtk-4.1.so.0", RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(engine, nullptr) << dlerror();
  auto* knob = static_cast<double*>(dlsym(engine, "pas_scavenger_period_in_milliseconds"));
  ASSERT_NE(knob, nullptr);
  EXPECT_EQ(*knob, 100.0) << "WebKit's default pace changed";

  EXPECT_EQ(pace_memory_return(kMemoryReturnPace), PaceOutcome::Set);
  EXPECT_EQ(*knob, 1000.0);

  // A value that is no period (another meaning, or not a double) is left alone.
  for (double odd : {0.0, -5.0, 1e9}) {
    *knob = odd;
    EXPECT_EQ(pace_memory_return(kMemoryReturnPace), PaceOutcome::Unrecognised) << odd;
    EXPECT_EQ(*knob, odd);
  }
  *knob = 100.0;
}

}  // namespace
}  // namespace velmora
