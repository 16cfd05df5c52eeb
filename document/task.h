#pragma once

// A note's task: a reminder with a due time, an optional repetition, an
// expiry, completion and acknowledgement times, priority, status and alarm.
//
// A date-time counts as set when it is valid and after 1970-01-01 00:00:00.

#include <string>

#include "foundation/timestamp.h"

enum TaskRepeat : int {
    kRepeatNone = 0,
    kRepeatDaily = 1,
    kRepeatWeekly = 2,
    kRepeatMonthly = 3,
    kRepeatQuarterly = 4,  // every 3 months
    kRepeatYearly = 5,
    kRepeatBiweekly = 6,  // every 2 weeks
};

struct Task {
    bool enabled = false;
    Timestamp date_created;
    Timestamp date_due;
    Timestamp date_completed;
    Timestamp date_expire;
    Timestamp date_last_acknowledged;
    int priority = 1;  // stored and written as it is
    int status = 0;
    int repeat = kRepeatNone;  // any value may come from a document
    int alarm_mode = 0;
    std::string alarm_sound;
    std::string script_path;

    // Back to a new task: disabled, no dates, priority 1.
    void Clear();

    // The next occurrence after `reference` and after the last
    // acknowledgement (either may be unset). A task whose expiry has come
    // gives its due time or the first repetition after both, or its expiry
    // when that comes first (due_occurrence false); a task whose expiry is
    // still ahead gives the expiry. Unset when nothing applies, for a repeat
    // kind outside the table and when the calendar steps leave the
    // representable times. due_occurrence is written only on the paths that
    // decide it; callers set it to false first.
    Timestamp CalcNextOccurrence(const Timestamp& reference, bool& due_occurrence) const;

    // Enabled, not completed, and the expiry unset or not after now.
    bool IsExpireReached() const;
    // Enabled, not completed, the due time set and not after now.
    bool IsDueReached() const;
};

// The date-time is valid and after 1970-01-01 00:00:00 UTC.
inline bool task_time_set(const Timestamp& t) {
    return t.IsValid() && t.GetTime() > 0;
}
