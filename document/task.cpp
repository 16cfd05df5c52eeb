#include "document/task.h"

#include <algorithm>
#include <cstdint>

namespace {

// Every loop of CalcNextOccurrence ends within this many calendar steps; a
// monthly task would need more than 80000 years to use them up.
constexpr int kMaxSteps = 1000000;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int kDaysPerWeek = 7;
constexpr int kMonthsPerQuarter = 3;

// Steps that the skip ahead of CalcNextOccurrence leaves to its loop.
constexpr int64_t kStepsLeftToLoop = 2;

// Seconds of one step of the day-based repeat kinds; 0 for the others.
int64_t day_step_seconds(int repeat) {
    switch (repeat) {
        case kRepeatDaily:
            return kSecondsPerDay;
        case kRepeatWeekly:
            return kDaysPerWeek * kSecondsPerDay;
        case kRepeatBiweekly:
            return 2 * kDaysPerWeek * kSecondsPerDay;
        default:
            return 0;
    }
}

// One step of the repetition; false when the kind repeats not at all, is
// unknown, or the step leaves the representable times.
bool advance(Timestamp& t, int repeat) {
    const int64_t before = t.GetTime();
    switch (repeat) {
        case kRepeatDaily:
            t.AddDays(1);
            break;
        case kRepeatWeekly:
            t.AddDays(kDaysPerWeek);
            break;
        case kRepeatMonthly:
            t.AddMonths(1);
            break;
        case kRepeatQuarterly:
            t.AddMonths(kMonthsPerQuarter);
            break;
        case kRepeatYearly:
            t.AddYears(1);
            break;
        case kRepeatBiweekly:
            t.AddDays(2 * kDaysPerWeek);
            break;
        default:
            return false;
    }
    return t.IsValid() && t.GetTime() > before;
}

}  // namespace

void Task::Clear() {
    enabled = false;
    repeat = kRepeatNone;
    alarm_mode = 0;
    priority = 1;
    status = 0;
    for (Timestamp* t :
         {&date_created, &date_due, &date_completed, &date_expire, &date_last_acknowledged}) {
        const bool date_only = t->IsDateOnly();
        *t = Timestamp();
        t->SetDateOnly(date_only);
    }
    alarm_sound.clear();
    script_path.clear();
}

bool Task::IsExpireReached() const {
    return enabled && !task_time_set(date_completed) &&
           (!task_time_set(date_expire) || date_expire <= Timestamp::Now());
}

bool Task::IsDueReached() const {
    return enabled && !task_time_set(date_completed) && task_time_set(date_due) &&
           date_due <= Timestamp::Now();
}

Timestamp Task::CalcNextOccurrence(const Timestamp& reference, bool& due_occurrence) const {
    const bool completed = task_time_set(date_completed);
    const bool expire_set = task_time_set(date_expire);
    const bool ref_set = task_time_set(reference);
    const bool ack_set = task_time_set(date_last_acknowledged);

    if (IsExpireReached() && task_time_set(date_due)) {
        due_occurrence = true;
        Timestamp current = date_due;

        // Day-based repetitions skip ahead in one step to shortly before the
        // reference and the acknowledgement: the occurrences in between are
        // passed over by the loop below anyway, and an acknowledgement far in
        // the future must not cost a step per day. Two steps are left for
        // the loop, so date-only comparisons decide exactly as step by step.
        const int64_t step = day_step_seconds(repeat);
        if (step > 0) {
            int64_t threshold = INT64_MIN;
            if (ref_set) {
                threshold = std::max<int64_t>(threshold, reference.GetTime());
            }
            if (ack_set) {
                threshold = std::max<int64_t>(threshold, date_last_acknowledged.GetTime());
            }
            if (threshold != INT64_MIN && threshold > current.GetTime()) {
                const int64_t steps = (threshold - current.GetTime()) / step - kStepsLeftToLoop;
                if (steps > 0) {
                    current.SetTime(current.GetTime() + steps * step);
                }
            }
        }

        for (int i = 0; i < kMaxSteps; ++i) {
            if (!completed && expire_set) {
                if ((ref_set && date_expire < reference) ||
                    (ack_set && date_expire < date_last_acknowledged)) {
                    due_occurrence = false;
                    return Timestamp();
                }
                if ((!ref_set || date_expire > reference) &&
                    (!ack_set || date_expire > date_last_acknowledged) && date_expire < current) {
                    due_occurrence = false;
                    return date_expire;
                }
            }
            if ((!ack_set || current > date_last_acknowledged) &&
                (!ref_set || current > reference)) {
                return current;
            }
            if (!advance(current, repeat)) {
                return Timestamp();
            }
        }
        return Timestamp();
    }

    if (completed || !expire_set) {
        return Timestamp();
    }
    if (ref_set && !(date_expire > reference)) {
        return Timestamp();
    }
    if (ack_set && !(date_expire > date_last_acknowledged)) {
        return Timestamp();
    }
    due_occurrence = false;
    return date_expire;
}
