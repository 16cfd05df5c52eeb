/*
 * Checks the progress counters with the log lines they write, and two ways of pumping events:
 * through an installed hook and straight through GLib. The counters are read and assigned like
 * plain globals, yet each thread has its own pair, so values set by one test stay behind for the
 * next one on that thread. The GLib test drives the default main context and drains it first,
 * because its exact dispatch counts hold only while no other source is ready.
 */
#include "foundation/progress.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using qbtest::LogCapture;

// Counts its dispatches; stays ready (an idle source) until removed.
struct CountingIdle {
    // The source keeps a raw pointer to this object, so the object must stay at its address until
    // the destructor removes the source.
    explicit CountingIdle(int priority = G_PRIORITY_DEFAULT_IDLE) {
        id = g_idle_add_full(priority, &CountingIdle::Dispatch, this, nullptr);
    }
    ~CountingIdle() { g_source_remove(id); }
    static gboolean Dispatch(gpointer data) {
        ++static_cast<CountingIdle*>(data)->count;
        // Because the source is kept after each run, the id is still valid when the destructor
        // removes it.
        return G_SOURCE_CONTINUE;
    }
    guint id;
    int count = 0;
};

std::vector<int> pumped_counts;
// The hook receives nothing but the count, so the record has to live at namespace scope, and the
// test clears it before use.
void recording_hook(int count) {
    pumped_counts.push_back(count);
}

}  // namespace

TEST(Progress, CountersAndTheirMessages) {
    LogCapture log;
    SetTotalSize(100);
    EXPECT_EQ(g_progress_total_size, 100);
    EXPECT_EQ(g_progress_current_size, 0);
    SetCurrentSize(40);
    EXPECT_EQ(g_progress_current_size, 40);
    SetCurrentSize(150);
    EXPECT_EQ(g_progress_current_size, 150);  // kept although above the total
    // A new total also puts the current size back to zero: 150 becomes 0 here.
    SetTotalSize(7);
    EXPECT_EQ(g_progress_current_size, 0);

    const std::string text = log.Text();
    EXPECT_NE(text.find("Progress: SetTotalSize 100\r\n"), std::string::npos);
    EXPECT_NE(text.find("Progress: SetTotalSize 7\r\n"), std::string::npos);
    EXPECT_NE(text.find("Progress: invalid progress state detected 150/100!\r\n"),
              std::string::npos);
    EXPECT_EQ(text.find("detected 40/"), std::string::npos);

    // Callers save and restore the counters around a nested operation.
    const int total = g_progress_total_size, current = g_progress_current_size;
    SetTotalSize(5000);
    SetCurrentSize(10);
    // Assigned directly, because SetTotalSize would zero the current size as well.
    g_progress_total_size = total;
    g_progress_current_size = current;
    EXPECT_EQ(g_progress_total_size, 7);
    EXPECT_FALSE(g_progress_abort);
}

TEST(Progress, EachThreadHasItsOwnCounters) {
    LogCapture log;
    SetTotalSize(10);
    SetCurrentSize(4);
    std::thread other([] {
        EXPECT_EQ(g_progress_total_size, 0) << "a new thread starts at zero";
        SetTotalSize(3);
        SetCurrentSize(2);
    });
    other.join();
    EXPECT_EQ(g_progress_total_size, 10);
    EXPECT_EQ(g_progress_current_size, 4);
    SetCurrentSize(9);  // within this thread's total of 10, whatever the other set
    EXPECT_FALSE(log.Contains("invalid progress state"));
}

TEST(Progress, PumpCallsTheInstalledHookOnly) {
    pumped_counts.clear();
    pump_events(20);  // nothing installed: nothing happens
    set_event_pump_hook(&recording_hook);
    pump_events(20);
    pump_events(3);
    set_event_pump_hook(nullptr);
    pump_events(5);
    EXPECT_EQ(pumped_counts, (std::vector<int>{20, 3}));
}

TEST(Progress, GlibPumpRunsPendingEvents) {
    // Nothing pending: returns at once.
    while (g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
    }
    pump_glib_events(20);

    // An iteration that dispatches ends the pump: one ready source runs once.
    {
        CountingIdle idle;
        pump_glib_events(20);
        EXPECT_EQ(idle.count, 1);
        // Even an argument of 0 runs one iteration, so the count goes from 1 to 2.
        pump_glib_events(0);
        EXPECT_EQ(idle.count, 2);
    }

    // Inside two nested dispatches the pump does nothing.
    struct Nested {
        CountingIdle* other = nullptr;
        int depth_seen = 0;
        int other_before = -1, other_after = -1;
    } nested;
    // Ready all along but least urgent. While `inner` and `outer` are being dispatched GLib won't
    // run them again, so a pump that did iterate would reach this source and change its count.
    CountingIdle other(G_PRIORITY_LOW);
    nested.other = &other;
    GSource* inner = g_idle_source_new();
    g_source_set_priority(inner, G_PRIORITY_HIGH);
    g_source_set_callback(
        inner,
        [](gpointer data) -> gboolean {
            auto* n = static_cast<Nested*>(data);
            n->depth_seen = g_main_depth();
            n->other_before = n->other->count;
            pump_glib_events(20);
            n->other_after = n->other->count;
            return G_SOURCE_REMOVE;
        },
        &nested, nullptr);
    GSource* outer = g_idle_source_new();
    // A lower number is more urgent in GLib, so the first iteration dispatches `outer` alone and
    // leaves `inner` to the nested one.
    g_source_set_priority(outer, G_PRIORITY_HIGH - 1);
    g_source_set_callback(
        outer,
        [](gpointer) -> gboolean {
            g_main_context_iteration(nullptr, FALSE);  // dispatches `inner` one level deeper
            return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
    g_source_attach(inner, nullptr);
    g_source_attach(outer, nullptr);
    // The context holds its own reference after the attach, so the creator's can go.
    g_source_unref(inner);
    g_source_unref(outer);
    g_main_context_iteration(nullptr, FALSE);
    // Also proves that `inner` ran; otherwise both counts would still be -1 and compare equal.
    EXPECT_EQ(nested.depth_seen, 2);
    EXPECT_EQ(nested.other_after, nested.other_before);
}
