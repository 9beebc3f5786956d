/*
 * Checks tasks that run a body on a worker thread and report to an event handler by posted events.
 * A test puts its body into a BodyTask, assigns the task a sink and a row number, starts it and
 * pumps events until the expected ones arrive. The cancel tests call Stop while the task is
 * running, waiting or held up by a helper program, and look at the final event. Flags shared
 * between test and body are atomic, as the two run on different threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <wx/app.h>

#include "TestHelpers.h"
#include "nettest/RQItemizedProgressTask.h"
#include "platform/HelperProgram.h"

namespace {

// Collects what tasks post, as the dialog would receive it.
class EventSink : public wxEvtHandler {
public:
  EventSink() {
    // Posted events are handled inside PumpUntil, on the thread that calls it, so the vector is
    // filled and read on one thread and needs no lock.
    Bind(EVT_RQ_PROGRESS_TASK, [this](CRQProgressTaskEvent& e) {
      events.push_back({e.TaskId(), e.Status(), e.Message()});
    });
  }
  // Holds copies, because the event itself is gone once its handler has returned.
  struct Seen {
    int taskId;
    int status;
    wxString message;
  };
  // Delivers posted events until the predicate holds or 5 s passed.
  bool PumpUntil(const std::function<bool()>& done) {
    // The steady clock keeps the limit at 5 s even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (wxTheApp)
        wxTheApp->ProcessPendingEvents();
      // Asked after delivery, so an event that has just come in counts at once.
      if (done())
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::vector<Seen> events;
};

// Takes the body as a function, so a test can write its work in place. The public methods give
// that function access to the status, the message and the cancel state of the base class.
class BodyTask : public CRQItemizedProgressThreadedTask {
public:
  explicit BodyTask(std::function<void(BodyTask&)> body) : m_body(std::move(body)) {}
  wxString Describe() const override { return "body"; }
  void Set(int status, const wxString& message) {
    m_status = status;
    m_message = message;
  }
  bool Cancelled() const { return TestDestroy(); }
  bool Sleep(int ms) { return SleepUnlessCancelled(ms); }

protected:
  void Run() override { m_body(*this); }

private:
  std::function<void(BodyTask&)> m_body;
};

} // namespace

TEST(CRQItemizedProgressThreadedTask, PostsProgressThenItsResultFromTheWorker) {
  EventSink sink;
  BodyTask task([](BodyTask& t) {
    t.ReportProgress("step");
    t.Set(TaskWarning, "careful");
  });
  // Has to come before Start, so that the worker knows where to post and under which row number.
  task.Assign(&sink, 4);
  ASSERT_TRUE(task.Start());
  // Two events are due: the progress from within the body, and the result once the body has
  // returned.
  ASSERT_TRUE(sink.PumpUntil([&] { return sink.events.size() == 2; }));
  EXPECT_EQ(sink.events[0].taskId, 4);
  EXPECT_EQ(sink.events[0].status, TaskProgress);
  EXPECT_EQ(sink.events[0].message, "step");
  EXPECT_EQ(sink.events[1].status, TaskWarning);
  EXPECT_EQ(sink.events[1].message, "careful");
  EXPECT_TRUE(task.IsFinished());
}

TEST(CRQItemizedProgressThreadedTask, ACancelledBodyEndsCancelledEvenWhenItIgnoredTheRequest) {
  EventSink sink;
  // "inside" tells the test that the body is running; "release" lets the body end.
  std::atomic<bool> inside{false}, release{false};
  BodyTask task([&](BodyTask& t) {
    inside = true;
    while (!release)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    t.Set(TaskSucceeded, "finished anyway");
  });
  task.Assign(&sink, 0);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(sink.PumpUntil([&] { return inside.load(); }));
  EXPECT_TRUE(task.Stop()); // does not wait for the body
  // Set only after Stop has returned; if Stop waited for the body, neither would ever get on.
  release = true;
  ASSERT_TRUE(sink.PumpUntil([&] { return !sink.events.empty(); }));
  // The cancel outweighs the success that the body set, and the general text replaces its message.
  EXPECT_EQ(sink.events[0].status, TaskCancelled);
  EXPECT_EQ(sink.events[0].message, "The operation was cancelled by the user");
}

TEST(CRQItemizedProgressThreadedTask, ACancelEndsAWaitAtOnceAndKeepsTheBodysOwnCancelText) {
  EventSink sink;
  BodyTask task([](BodyTask& t) {
    // Sleep returns false when a cancel cut it short. Left alone it would last a minute, far
    // beyond the 3 s allowed below.
    if (!t.Sleep(60000))
      t.Set(TaskCancelled, "The user cancelled the proxy list fetching.");
  });
  task.Assign(&sink, 0);
  ASSERT_TRUE(task.Start());
  const auto before = std::chrono::steady_clock::now();
  task.Stop();
  ASSERT_TRUE(sink.PumpUntil([&] { return !sink.events.empty(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  EXPECT_EQ(sink.events[0].message, "The user cancelled the proxy list fetching.");
}

TEST(CRQItemizedProgressThreadedTask, ACancelEndsTheHelperInFlight) {
#ifdef _WIN32
  GTEST_SKIP() << "a shell script as the helper; the Windows platform tests cancel a helper in flight";
#endif
  // A helper that takes its request and then never answers, as a transfer
  // from a stalled server.
  TempFolder folder;
  // The script reads its request to the end and then turns into sleep by exec, so the process that
  // was started is itself the one that hangs.
  const wxString helper = folder.Write("silent-helper", "#!/bin/sh\ncat >/dev/null\nexec sleep 60\n");
  SetFileMode(helper, 0700);
  EventSink sink;
  std::atomic<bool> inside{false};
  // Starts as a different outcome, so Cancelled can come only from the call in the body.
  platform::HelperRun::Outcome outcome = platform::HelperRun::Outcome::Replied;
  BodyTask task([&](BodyTask&) {
    std::string request = "request";
    inside = true;
    outcome = platform::RunHelperProgram(std::string(helper.utf8_str()), request, 1024).outcome;
  });
  task.Assign(&sink, 0);
  ASSERT_TRUE(task.Start());
  ASSERT_TRUE(sink.PumpUntil([&] { return inside.load(); }));
  // "inside" is set just before the helper is launched; the pause gives it time to start, so that
  // Stop meets a running one.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  task.Stop();
  ASSERT_TRUE(sink.PumpUntil([&] { return !sink.events.empty(); })) << "the body still waits for its helper";
  EXPECT_EQ(outcome, platform::HelperRun::Outcome::Cancelled);
  EXPECT_EQ(sink.events[0].status, TaskCancelled);
}

TEST(CRQItemizedProgressTask, ATaskWithoutARowIsReportedAsAFailedAssertion) {
  ScopedLog log;
  // Assign is left out on purpose: the row number stays -1, and asking for it must log the failed
  // condition.
  BodyTask task([](BodyTask&) {});
  EXPECT_EQ(task.GetTaskId(), -1);
  EXPECT_NE(log.Text().find("m_taskID != -1"), std::string::npos);
}

TEST(CRQProgressTaskEvent, ACloneCarriesAllThreeFields) {
  CRQProgressTaskEvent event(3, TaskError, "text");
  // wxWidgets clones an event to queue it, and the clone belongs to the caller. A field left out
  // of the copy would be lost on the way from the worker.
  std::unique_ptr<wxEvent> copy(event.Clone());
  auto* typed = dynamic_cast<CRQProgressTaskEvent*>(copy.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->TaskId(), 3);
  EXPECT_EQ(typed->Status(), TaskError);
  EXPECT_EQ(typed->Message(), "text");
  EXPECT_EQ(typed->GetEventType(), EVT_RQ_PROGRESS_TASK);
}
