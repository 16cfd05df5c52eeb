#pragma once

// Points in time, local calendar arithmetic and date texts.
//
// Local time is the C library's local time zone with its daylight-saving rules
// (localtime_r / mktime; the TZ variable decides). Date texts are year, month
// and day separated by dots, month and day with two digits ("2024.03.05").

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

// Seconds since 1970-01-01 00:00 UTC with two flags: whether the stamp holds a
// time at all, and whether only its local calendar date counts (comparisons
// and text).
class Timestamp {
  public:
    Timestamp();                             // time 0, not valid, not date-only
    Timestamp(time_t time, bool date_only);  // valid
    Timestamp(const Timestamp&) = default;
    Timestamp& operator=(const Timestamp&) = default;
    virtual ~Timestamp();

    static Timestamp Now();  // valid, not date-only

    time_t GetTime() const { return time_; }
    bool IsValid() const { return valid_; }
    bool IsDateOnly() const { return date_only_; }
    void SetDateOnly(bool date_only) { date_only_ = date_only; }

    // Sets the time and marks the stamp valid; the date-only flag stays.
    void SetTime(time_t time);

    // When neither stamp is date-only the times are compared; otherwise the
    // local dates of both times (time of day and valid flags play no part, so a
    // date-only stamp equals every time of its local day).
    bool operator==(const Timestamp& other) const;
    bool operator<(const Timestamp& other) const;
    bool operator<=(const Timestamp& other) const;
    bool operator>(const Timestamp& other) const;
    bool operator>=(const Timestamp& other) const;

    // No effect on a stamp that is not valid.
    void AddSeconds(int seconds);
    void AddDays(int days);  // exactly days * 86400 seconds, in 64 bits
    // Moves the local month, carrying the year and clamping the day to the new
    // month's length; daylight saving is decided anew. Not valid afterwards when
    // the result is before 1970.
    void AddMonths(int months);
    // Moves the local year keeping the daylight-saving flag; 29 February in a
    // year without it becomes 1 March. Not valid when the result is before 1970.
    void AddYears(int years);

    // The local year, month (1-12) and day; the result is the day. -1 for all
    // four when the stamp is not valid or its time is not after 1970.
    int GetDate(int& year, int& month, int& day) const;

    // Local midnight of the date (month 1-12), date-only. The result, which also
    // becomes the valid flag, is false for a date that does not exist in the
    // calendar or that the platform cannot represent from 1970 on; the time is
    // then left as it was.
    bool SetDate(int year, int month, int day);
    // That local time, not date-only; valid and result as for SetDate.
    bool SetDateTime(int year, int month, int day, int hour, int minute, int second);

    // "" when not valid; format_date when date-only; else format_date_time.
    std::string ToText() const;
    // The low 32 bits of the time as a signed decimal ("%d"; times after
    // January 2038 wrap) when valid; "NULL" otherwise.
    std::string ToSqlText() const;

  private:
    int64_t time_;  // seconds since 1970 (time_t is 64-bit here)
    bool valid_;
    bool date_only_;
};

// The local broken-down time of `time`; none when the C library cannot convert
// it.
std::optional<struct tm> local_time(time_t time);

// Compares year, then month, then day: -1, 0 or 1.
int compare_tm_date(const struct tm& a, const struct tm& b);

bool is_leap_year(int year);

// "%d.%02d.%02d" of the local date; `out` unchanged when the time cannot be
// converted.
void format_date(time_t time, std::string& out);
// "%d.%02d.%02d %02d:%02d:%02d" of the local date and time; likewise.
void format_date_time(time_t time, std::string& out);
// "%d:%02d:%02d" of whole hours, minutes and seconds.
void format_duration(int64_t seconds, std::string& out);

// Reads "today", "tomorrow", "yesterday" (the current time, +/- 86400 s,
// date-only), "YYYY.MM.DD" (date-only, local midnight) or "YYYY.MM.DD HH:MM:SS"
// (any one character between date and time). Day 1-31, month 1-12, hour 0-23,
// minute and second 0-59. `time` is 0 on failure; false also when the result
// lies before 1970.
bool parse_date_time(const char* text, time_t& time, bool& date_only);

// A strptime-style parser with its own conversion table (English names only,
// no %p, numbers of at most as many digits as their upper bound, white space
// in the format matching any amount of white space, none included). Fields of
// `tm` that the format does not name are left as they are. Returns the
// position after the last character read, or nullptr on any mismatch.
const char* parse_time_format(const char* text, const char* format, struct tm& tm);
