/*
 * Checks how a Task works out its next occurrence from the due date, the repeat kind, the last
 * acknowledgement, the expiry and the completion date, and when due and expiry count as reached.
 * CalcNextOccurrence returns a stamp, invalid if there is none, and reports through a bool whether
 * the answer concerns the due date or the expiry. The expected stamps are local times, so the
 * fixture has to fix the time zone before a test builds them.
 */
#include "document/task.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>

namespace {

// Local time in a zone with daylight saving.
class TaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // tzset() makes the C library read TZ again; without a fixed zone the calendar results
        // would depend on the machine running the test.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
};

// Months count from 1 and seconds are set to zero, so local(2024, 3, 9, 9) is 9 March 2024,
// 09:00:00.
Timestamp local(int year, int month, int day, int hour, int minute = 0) {
    Timestamp t;
    t.SetDateTime(year, month, day, hour, minute, 0);
    return t;
}

// Takes whatever repeat kind it is given, not just the daily one. Acknowledgement, expiry and
// completion stay unset.
Task daily_task(int repeat, const Timestamp& due) {
    Task task;
    task.enabled = true;
    task.repeat = repeat;
    task.date_due = due;
    return task;
}

// Comparing text makes a failed check readable, and an invalid stamp gets a fixed word instead of
// being formatted.
std::string text(const Timestamp& t) {
    return t.IsValid() ? t.ToText() : "unset";
}

}  // namespace

TEST_F(TaskTest, NewAndClearedTasks) {
    Task task;
    EXPECT_FALSE(task.enabled);
    EXPECT_EQ(task.priority, 1);
    EXPECT_EQ(task.status, 0);
    EXPECT_EQ(task.repeat, 0);
    EXPECT_FALSE(task.date_due.IsValid());

    // The fields get values other than their defaults, so that a field Clear() forgets shows up
    // below.
    task.enabled = true;
    task.priority = 3;
    task.status = 2;
    task.repeat = kRepeatWeekly;
    task.alarm_mode = 1;
    task.alarm_sound = "bell.wav";
    task.script_path = "run.sh";
    task.date_due = local(2024, 3, 1, 9);
    task.date_expire = Timestamp(1000, true);
    task.Clear();
    EXPECT_FALSE(task.enabled);
    EXPECT_EQ(task.priority, 1);
    EXPECT_EQ(task.status, 0);
    EXPECT_EQ(task.repeat, 0);
    EXPECT_EQ(task.alarm_mode, 0);
    EXPECT_TRUE(task.alarm_sound.empty() && task.script_path.empty());
    EXPECT_FALSE(task.date_due.IsValid());
    EXPECT_FALSE(task.date_expire.IsValid());
    EXPECT_TRUE(task.date_expire.IsDateOnly());  // only the valid flag and time go
}

TEST_F(TaskTest, NextOccurrenceOfRepeatingTasks) {
    // The expected stamp is the first repetition later than the acknowledgement. Weekly from 1
    // January, acknowledged on the 20th, steps over the 8th and 15th to the 22nd. Monthly steps
    // clamp to the end of a short month and go on from there: 31 January, 28 February, 28 March.
    // The yearly step does not clamp: 29 February 2024 becomes 1 March 2025.
    struct Case {
        const char* what;
        int repeat;
        Timestamp due, acknowledged, expected;
    } cases[] = {
        {"never acknowledged", kRepeatDaily, local(2024, 3, 9, 9), Timestamp(),
         local(2024, 3, 9, 9)},
        {"acknowledged before the time", kRepeatDaily, local(2024, 3, 9, 9), local(2024, 3, 10, 8),
         local(2024, 3, 10, 9)},
        {"acknowledged after the time", kRepeatDaily, local(2024, 3, 9, 9), local(2024, 3, 10, 10),
         local(2024, 3, 11, 9)},
        {"weekly", kRepeatWeekly, local(2024, 1, 1, 7), local(2024, 1, 20, 7),
         local(2024, 1, 22, 7)},
        {"every two weeks", kRepeatBiweekly, local(2024, 1, 1, 7), local(2024, 1, 20, 7),
         local(2024, 1, 29, 7)},
        {"monthly from the 31st", kRepeatMonthly, local(2023, 1, 31, 10), local(2023, 1, 31, 11),
         local(2023, 2, 28, 10)},
        {"the clamped day carries on", kRepeatMonthly, local(2023, 1, 31, 10),
         local(2023, 3, 15, 12), local(2023, 3, 28, 10)},
        {"leap year", kRepeatMonthly, local(2024, 1, 31, 10), local(2024, 3, 15, 12),
         local(2024, 3, 29, 10)},
        {"every three months", kRepeatQuarterly, local(2023, 11, 30, 8), local(2024, 1, 1, 8),
         local(2024, 2, 29, 8)},
        {"yearly from 29 February", kRepeatYearly, local(2024, 2, 29, 6), local(2024, 6, 1, 6),
         local(2025, 3, 1, 6)},
    };
    for (const Case& c : cases) {
        Task task = daily_task(c.repeat, c.due);
        task.date_last_acknowledged = c.acknowledged;
        // Starts false so that the check below proves the call wrote it.
        bool due = false;
        Timestamp next = task.CalcNextOccurrence(Timestamp(), due);
        EXPECT_EQ(text(next), text(c.expected)) << c.what;
        EXPECT_TRUE(due) << c.what;
    }
}

TEST_F(TaskTest, NextOccurrenceWithExpiryAndWithoutRepetition) {
    // Not repeating, due before its last acknowledgement: nothing.
    Task once = daily_task(kRepeatNone, local(2024, 3, 9, 9));
    // An hour after the due time, and without repetition there is no later one to offer. The flag
    // still comes back true.
    once.date_last_acknowledged = local(2024, 3, 9, 10);
    bool due = false;
    EXPECT_FALSE(once.CalcNextOccurrence(Timestamp(), due).IsValid());
    EXPECT_TRUE(due);

    // The expiry is still ahead: the expiry itself.
    Task ahead = daily_task(kRepeatDaily, local(2024, 3, 9, 9));
    ahead.date_expire = Timestamp::Now();
    ahead.date_expire.AddDays(10);
    // Preset to true, so the check below shows that the call itself clears it when the expiry is
    // the answer.
    due = true;
    Timestamp next = ahead.CalcNextOccurrence(Timestamp(), due);
    EXPECT_EQ(next.GetTime(), ahead.date_expire.GetTime());
    EXPECT_FALSE(due);

    // The expiry has passed and comes before the next repetition.
    Task expired = daily_task(kRepeatDaily, local(2024, 3, 1, 9));
    // The next repetition after this acknowledgement is 4 March 09:00. The expiry on 3 March 12:00
    // comes first and is returned in its place.
    expired.date_last_acknowledged = local(2024, 3, 3, 10);
    expired.date_expire = local(2024, 3, 3, 12);
    due = true;
    next = expired.CalcNextOccurrence(Timestamp(), due);
    EXPECT_EQ(text(next), text(local(2024, 3, 3, 12)));
    EXPECT_FALSE(due);

    // The expiry lies before the reference: nothing.
    due = true;
    EXPECT_FALSE(expired.CalcNextOccurrence(local(2024, 3, 5, 0), due).IsValid());
    EXPECT_FALSE(due);

    // A completed task has no next occurrence.
    Task done = daily_task(kRepeatDaily, local(2024, 3, 1, 9));
    done.date_completed = local(2024, 3, 2, 9);
    done.date_expire = local(2030, 1, 1, 0);
    EXPECT_FALSE(done.CalcNextOccurrence(Timestamp(), due).IsValid());
}

TEST_F(TaskTest, NextOccurrenceAlwaysEnds) {
    // A repeat kind no table knows.
    for (int repeat : {7, -1, INT_MAX}) {
        Task odd = daily_task(repeat, local(2024, 3, 9, 9));
        // One day after the due date, so a step would be needed. With a kind that has no step
        // length, a plain loop would stand still forever.
        odd.date_last_acknowledged = local(2024, 3, 10, 9);
        bool due = false;
        EXPECT_FALSE(odd.CalcNextOccurrence(Timestamp(), due).IsValid()) << repeat;
    }

    // A repetition that runs out of representable years.
    struct tm far = {};
    // tm_year is an int counted from 1900, so a single yearly step still fits. The acknowledgement
    // lies 3 * 366 = 1098 days ahead, which that step cannot pass, and the next one has no valid
    // year.
    far.tm_year = INT_MAX - 1;
    far.tm_mon = 5;
    far.tm_mday = 2;
    const time_t far_time = timegm(&far);
    ASSERT_NE(far_time, static_cast<time_t>(-1));
    Task yearly = daily_task(kRepeatYearly, Timestamp(far_time, false));
    yearly.date_last_acknowledged = Timestamp(far_time + 3 * 366 * 86400, false);
    bool ended = false;
    EXPECT_FALSE(yearly.CalcNextOccurrence(Timestamp(), ended).IsValid());

    // An acknowledgement centuries ahead: the same answer as stepping one day
    // at a time, without taking a step per day.
    Task daily = daily_task(kRepeatDaily, local(2020, 6, 1, 9, 30));
    daily.date_last_acknowledged = local(2170, 6, 15, 11);
    Timestamp expected = daily.date_due;
    // Written as "not later", so an occurrence equal to the acknowledgement is stepped over as
    // well. This loop takes nearly 55,000 steps for the 150 years.
    while (!(expected > daily.date_last_acknowledged)) {
        expected.AddDays(1);
    }
    bool due = false;
    EXPECT_EQ(daily.CalcNextOccurrence(Timestamp(), due).GetTime(), expected.GetTime());

    // Date-only stamps compare by day: the same answer as stepping too.
    Task by_day = daily_task(kRepeatWeekly, Timestamp(local(2021, 2, 3, 0).GetTime(), true));
    // 128 weeks after the due date is this very day, 19 July 2023. The same day is not later, so
    // the answer is one week on, 26 July.
    by_day.date_last_acknowledged = local(2023, 7, 19, 23, 59);
    expected = by_day.date_due;
    while (!(expected > by_day.date_last_acknowledged)) {
        expected.AddDays(7);
    }
    EXPECT_EQ(by_day.CalcNextOccurrence(Timestamp(), due).GetTime(), expected.GetTime());
}

TEST_F(TaskTest, DueAndExpiryReached) {
    Task task = daily_task(kRepeatNone, Timestamp::Now());
    task.date_due.AddDays(-1);
    EXPECT_TRUE(task.IsDueReached());
    EXPECT_TRUE(task.IsExpireReached());  // no expiry: reached
    task.date_expire = Timestamp::Now();
    task.date_expire.AddDays(1);
    EXPECT_FALSE(task.IsExpireReached());
    // The due date was yesterday, so two days more make it tomorrow; the later AddDays(-2) brings
    // it back to yesterday.
    task.date_due.AddDays(2);
    EXPECT_FALSE(task.IsDueReached());
    task.date_due.AddDays(-2);
    task.date_completed = Timestamp::Now();
    EXPECT_FALSE(task.IsDueReached());
    task.date_completed = Timestamp(0, false);  // time 0 counts as unset
    EXPECT_TRUE(task.IsDueReached());
    task.enabled = false;
    EXPECT_FALSE(task.IsDueReached());
    EXPECT_FALSE(task.IsExpireReached());
}
