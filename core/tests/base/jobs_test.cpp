// The job registry as cancellers and jobs see it.
#include "app/setup.h"
#include "library/lib.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

using namespace vernair;
using vernair::test::call;

TEST(JobRegistry, CancelSetsOnlyTheRegisteredFlagComparedExactly) {
  test::TempDir dir;
  test::RecordingApp app;
  app.manage(setup_core(dir.path()));
  auto& jobs = app.state()->jobs;
  auto flag = jobs.register_job("dl:ep1");

  // Each id differs from "dl:ep1" in one respect: case, number, a trailing space, a missing
  // prefix. The reply is the same null as for a hit, so the flag alone shows whether a cancel took
  // effect.
  for (const char* other : {"DL:ep1", "dl:ep2", "dl:ep1 ", "ep1"}) {
    auto a = call(app, "cancel_job", {{"id", other}});
    EXPECT_TRUE(a->ok);
    EXPECT_EQ(a->value, Json(nullptr));
  }
  EXPECT_FALSE(flag->load());

  EXPECT_EQ(call(app, "cancel_job", {{"id", "dl:ep1"}})->value, Json(nullptr));
  EXPECT_TRUE(flag->load());
  EXPECT_EQ(call(app, "cancel_job", {{"id", "dl:ep1"}})->value, Json(nullptr));
  EXPECT_TRUE(flag->load());
  // The entry stays until its job removes it.
  EXPECT_TRUE(jobs.contains("dl:ep1"));
  jobs.unregister_job("dl:ep1", flag);
  EXPECT_FALSE(jobs.contains("dl:ep1"));
}

TEST(JobRegistry, LateUnregisterLeavesTheNewerJobAlone) {
  JobRegistry jobs;
  auto first = jobs.register_job("ep");
  jobs.cancel("ep");
  // Registering an id again puts a fresh flag in its entry. The first job keeps its own flag,
  // already set, so it still sees its cancellation.
  auto second = jobs.register_job("ep");
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(second->load());

  // The flag passed in tells which registration is ending. "ep" now belongs to second, so nothing
  // may be removed; otherwise the running job could no longer be cancelled by id.
  jobs.unregister_job("ep", first);  // the first job ends late
  EXPECT_TRUE(jobs.contains("ep"));
  jobs.cancel("ep");
  EXPECT_TRUE(second->load());
  jobs.unregister_job("ep", second);
  EXPECT_FALSE(jobs.contains("ep"));
}

TEST(JobRegistry, GuardUnregistersAndReportsCancellation) {
  test::TempDir dir;
  auto state = setup_core(dir.path());
  {
    JobGuard job(*state, "model:x");
    EXPECT_TRUE(state->jobs.contains("model:x"));
    EXPECT_NO_THROW(job.check());
    state->jobs.cancel("model:x");
    try {
      // With the flag set, check() has to throw; reaching FAIL() means it returned normally.
      job.check();
      FAIL();
    } catch (const Failure& f) {
      EXPECT_STREQ(f.what(), "已取消");
    }
  }
  EXPECT_FALSE(state->jobs.contains("model:x"));
}
