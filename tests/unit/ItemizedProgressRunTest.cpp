/*
 * Drives ItemizedProgressRun without a dialog or real work: a test clicks the button, sends task
 * events by row index, and reads back icons, header, button, log and end result. One button serves
 * the whole run, so what a click means depends on the calls before it: start, cancel, or close.
 * The run works on pointers to tasks it is given, so the tasks are declared before it and outlive
 * it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "nettest/ItemizedProgressRun.h"
#include "nettest/RQItemizedProgressTask.h"

namespace {

// A task that only counts what the run asks of it; the test plays its events.
class ScriptedTask : public CRQItemizedProgressTask {
public:
  explicit ScriptedTask(bool starts = true) : m_starts(starts) {}
  bool Start() override {
    ++starts;
    // The call is counted even when the start is refused, so a test can tell a refused task from
    // one that was never asked.
    return m_starts;
  }
  bool Stop() override {
    ++stops;
    return true;
  }
  wxString Describe() const override { return "scripted"; }
  int starts = 0;
  int stops = 0;

protected:
  void Run() override {}

private:
  bool m_starts;
};

// A fixed time, so that log lines can be compared as whole strings.
const wxDateTime kWhen(1, wxDateTime::Mar, 2024, 9, 5, 7);

struct Fixture {
  // The vector gets its full size before the addresses are taken. Adding tasks later could move
  // them and leave the pointers dangling.
  explicit Fixture(size_t count) : tasks(count) {
    for (ScriptedTask& task : tasks)
      pointers.push_back(&task);
  }
  std::vector<ScriptedTask> tasks;
  std::vector<CRQItemizedProgressTask*> pointers;
};

} // namespace

TEST(MeaningOfTaskStatus, EachCodeAsTheDialogReactsToIt) {
  // error, problem and endsRun are separate on purpose of the table: a warning is a problem that
  // lets the run go on, while a cancel ends the run without being an error. The last two rows use
  // bare numbers, which get the same meaning as TaskNotFinished.
  struct Case {
    int status;
    bool logOnly;
    std::optional<RowIcon> icon;
    bool error, problem, endsRun;
  };
  const Case cases[] = {
      {TaskProgress, true, std::nullopt, false, false, false},
      {TaskSucceeded, false, RowIcon::Done, false, false, false},
      {TaskAccepted, false, RowIcon::Done, false, false, false},
      {TaskWarning, false, RowIcon::Warning, false, true, false},
      {TaskFailed, false, RowIcon::Error, true, true, true},
      {TaskError, false, RowIcon::Error, true, true, true},
      {TaskCancelled, false, RowIcon::Error, false, true, true},
      {TaskNotFinished, false, std::nullopt, false, true, true},
      {-6, false, std::nullopt, false, true, true},
      {1, false, std::nullopt, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const TaskStatusMeaning m = MeaningOfTaskStatus(c.status);
    EXPECT_EQ(m.logOnly, c.logOnly);
    EXPECT_EQ(m.icon, c.icon);
    EXPECT_EQ(m.error, c.error);
    EXPECT_EQ(m.problem, c.problem);
    EXPECT_EQ(m.endsRun, c.endsRun);
  }
}

TEST(TaskLogLine, DateTimeRowFromOneAndMessage) {
  // Rows are counted from zero in the code and from one in the log, so index 2 is printed as (3).
  EXPECT_EQ(TaskLogLine(kWhen, 2, "VPN connection reached status: WAIT"),
            "2024-03-01 09:05:07: (3) VPN connection reached status: WAIT\n");
}

TEST(ItemizedProgressRun, StartsDisabledThenRunsTheFirstTaskOnTheFirstClick) {
  Fixture f(2);
  ItemizedProgressRun run(f.pointers);
  EXPECT_EQ(run.ButtonLabel(), "Starting...");
  EXPECT_FALSE(run.ButtonEnabled());
  EXPECT_EQ(run.Icon(0), RowIcon::Pending);

  // The first click leaves the disabled state and starts row 0 only; row 1 waits for the event
  // that finishes row 0.
  run.OnButton();
  EXPECT_EQ(run.ButtonLabel(), "Cancel");
  EXPECT_TRUE(run.ButtonEnabled());
  EXPECT_EQ(run.Header(), "Please wait while the tests are performed...");
  EXPECT_EQ(run.Icon(0), RowIcon::Running);
  EXPECT_EQ(run.Icon(1), RowIcon::Pending);
  EXPECT_EQ(f.tasks[0].starts, 1);
  EXPECT_EQ(f.tasks[1].starts, 0);
}

TEST(ItemizedProgressRun, AWarningInTheMiddleOpensTheDetailsAndTheRunStillSucceeds) {
  Fixture f(3);
  ItemizedProgressRun run(f.pointers);
  run.OnButton();
  run.OnTaskEvent(0, TaskSucceeded, "first", kWhen);
  EXPECT_FALSE(run.DetailsOpen());
  run.OnTaskEvent(1, TaskWarning, "second", kWhen);
  EXPECT_TRUE(run.DetailsOpen());
  run.OnTaskEvent(2, TaskSucceeded, "third", kWhen);

  EXPECT_EQ(run.Icon(0), RowIcon::Done);
  EXPECT_EQ(run.Icon(1), RowIcon::Warning);
  EXPECT_EQ(run.Icon(2), RowIcon::Done);
  EXPECT_EQ(run.Header(), "All tests finished execution");
  EXPECT_EQ(run.ButtonLabel(), "Close");
  // -1 means the run got through its rows; a run ended by an error gives -2 instead.
  EXPECT_EQ(run.CurrentIndex(), -1);
  // The result stays empty until the click on Close, even though the last task has already
  // reported.
  EXPECT_FALSE(run.EndResult());
  run.OnButton();
  EXPECT_EQ(run.EndResult(), 0);
  EXPECT_EQ(run.Log(), "2024-03-01 09:05:07: (1) first\n2024-03-01 09:05:07: (2) second\n"
                       "2024-03-01 09:05:07: (3) third\n");
}

TEST(ItemizedProgressRun, AnErrorEndsTheRunLeavingLaterRowsPending) {
  Fixture f(3);
  ItemizedProgressRun run(f.pointers);
  run.OnButton();
  run.OnTaskEvent(0, TaskSucceeded, "ok", kWhen);
  run.OnTaskEvent(1, TaskError, "broken", kWhen);
  EXPECT_EQ(run.Icon(1), RowIcon::Error);
  EXPECT_EQ(run.Icon(2), RowIcon::Pending);
  EXPECT_EQ(f.tasks[2].starts, 0);
  EXPECT_EQ(run.Header(), "One of the tests reported an error");
  EXPECT_EQ(run.CurrentIndex(), -2);
  EXPECT_TRUE(run.DetailsOpen());
  // The run is already over here, so this click closes it and turns the earlier error into the
  // result -1.
  run.OnButton();
  EXPECT_EQ(run.EndResult(), -1);
}

TEST(ItemizedProgressRun, ProgressLinesAreLoggedAndChangeNothingElse) {
  Fixture f(2);
  ItemizedProgressRun run(f.pointers);
  run.OnButton();
  run.OnTaskEvent(0, TaskProgress, "halfway", kWhen);
  EXPECT_EQ(run.Icon(0), RowIcon::Running);
  EXPECT_EQ(f.tasks[1].starts, 0);
  EXPECT_FALSE(run.DetailsOpen());
  EXPECT_EQ(run.Log(), "2024-03-01 09:05:07: (1) halfway\n");
}

TEST(ItemizedProgressRun, CancelStopsTheTaskAndItsCancelledEventInterruptsTheRun) {
  Fixture f(2);
  ItemizedProgressRun run(f.pointers);
  run.OnButton();
  run.OnButton(); // Cancel
  EXPECT_EQ(f.tasks[0].stops, 1);
  EXPECT_EQ(run.ButtonLabel(), "Stopping...");
  EXPECT_FALSE(run.ButtonEnabled());
  EXPECT_EQ(run.Header(), "Please wait while the running test is cancelled...");
  run.OnButton(); // a click that slipped through stops nothing twice
  EXPECT_EQ(f.tasks[0].stops, 1);

  // Stop only asks the task to end. The run stays in its stopping state until this event arrives,
  // and only then offers Close.
  run.OnTaskEvent(0, TaskCancelled, "The operation was cancelled by the user", kWhen);
  EXPECT_EQ(run.Icon(0), RowIcon::Error);
  EXPECT_EQ(run.Header(), "The test was interrupted by the user");
  EXPECT_EQ(run.ButtonLabel(), "Close");
  EXPECT_TRUE(run.ButtonEnabled());
  run.OnButton();
  EXPECT_EQ(run.EndResult(), 0); // a cancel is no failure
}

TEST(ItemizedProgressRun, ClosingDuringATaskEndsOnceItReportsWithoutAnotherClick) {
  // The last word of a stopped task may be any of these three: it saw the stop, it had already
  // finished, or it failed on its own.
  for (int last : {static_cast<int>(TaskCancelled), static_cast<int>(TaskSucceeded), static_cast<int>(TaskError)}) {
    SCOPED_TRACE(last);
    Fixture f(3);
    ItemizedProgressRun run(f.pointers);
    run.OnButton();
    // Closing stops the task as a cancel does, but the run also remembers to end by itself, so no
    // result exists until the task reports.
    run.OnCloseRequest();
    EXPECT_EQ(f.tasks[0].stops, 1);
    EXPECT_FALSE(run.EndResult());
    // A task that finished before it saw the stop still starts nothing more.
    run.OnTaskEvent(0, last, "end", kWhen);
    EXPECT_EQ(f.tasks[1].starts, 0);
    // An error still gives -1 although the user was closing; a cancel or a late success gives 0.
    EXPECT_EQ(run.EndResult(), last == TaskError ? -1 : 0);
  }
}

TEST(ItemizedProgressRun, ClosingBeforeTheStartOrAfterTheEndEndsAtOnce) {
  Fixture f(1);
  ItemizedProgressRun before(f.pointers);
  // No task is running, so there is nothing to wait for and the result is there at once.
  before.OnCloseRequest();
  EXPECT_EQ(before.EndResult(), 0);
  EXPECT_EQ(f.tasks[0].starts, 0);

  ItemizedProgressRun after(f.pointers);
  after.OnButton();
  after.OnTaskEvent(0, TaskSucceeded, "ok", kWhen);
  after.OnCloseRequest();
  EXPECT_EQ(after.EndResult(), 0);
}

TEST(ItemizedProgressRun, ATaskThatCannotStartShowsTheErrorAndTheRunIsOver) {
  // The fixture owns no tasks here; its pointer list is filled with two local ones, the first of
  // which refuses to start.
  Fixture f(0);
  ScriptedTask refusing(false), later;
  f.pointers = {&refusing, &later};
  ItemizedProgressRun run(f.pointers);
  run.OnButton();
  EXPECT_EQ(run.Icon(0), RowIcon::Error);
  EXPECT_EQ(later.starts, 0);
  EXPECT_EQ(run.ButtonLabel(), "Close");
  run.OnButton();
  EXPECT_EQ(run.EndResult(), -1);
}

TEST(ItemizedProgressRun, AnEventOfAnotherRowOrAfterTheEndOnlyAddsItsLine) {
  Fixture f(2);
  ItemizedProgressRun run(f.pointers);
  run.OnButton();
  // Row 1 is still waiting while row 0 runs, and row 7 does not exist. Both events carry
  // TaskError, which would end the run if it came from the current row.
  run.OnTaskEvent(1, TaskError, "stray", kWhen);
  run.OnTaskEvent(7, TaskError, "unknown row", kWhen);
  EXPECT_EQ(run.Icon(1), RowIcon::Pending);
  EXPECT_EQ(run.CurrentIndex(), 0);
  EXPECT_NE(run.Log().Find("stray"), wxNOT_FOUND);
}
