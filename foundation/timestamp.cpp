/*
 * Keeps a point in time as seconds since 1970 with a valid and a date-only flag, and converts it
 * to and from local calendar fields and text. Month and year moves break the seconds down with
 * local_time, edit the fields and return through mktime; a negative result makes the stamp
 * invalid. An invalid stamp ignores further moves until a setter gives it a new time. Comparisons
 * look at calendar days once one side is date-only. The last part walks a format string and a text
 * together, using a null text pointer as its failure signal.
 */
#include "foundation/timestamp.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kSecondsPerDay = 86400;

// month0 indexes the table directly, so callers must bring it into 0 to 11 first. Only February
// (1) depends on the year: 29 in 2024, 28 in 2023.
int days_in_month(int year, int month0) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month0 == 1 && is_leap_year(year) ? 29 : kDays[month0];
}

// -1, 0 or 1 for a < b, a == b, a > b under the rules of the comparison
// operators. Dates that cannot be converted to local time compare by time.
int compare_stamps(const Timestamp& a, const Timestamp& b) {
    // One date-only side is enough to ignore the time of day, so equality is not transitive: a
    // date-only 1 May equals both 08:00 and 20:00 of that day, which differ from each other.
    if (a.IsDateOnly() || b.IsDateOnly()) {
        auto ta = local_time(a.GetTime());
        auto tb = local_time(b.GetTime());
        if (ta && tb) {
            return compare_tm_date(*ta, *tb);
        }
    }
    // The valid flag takes no part here: an invalid stamp compares by the seconds it still holds.
    return a.GetTime() < b.GetTime() ? -1 : (a.GetTime() > b.GetTime() ? 1 : 0);
}

// mktime of a local date and time with daylight saving decided by the C
// library; -1 when it cannot be represented.
time_t make_local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm = {};
    // struct tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

bool valid_date_time(int year, int month, int day, int hour, int minute, int second) {
    // The month must be tested before the day, because days_in_month uses month - 1 as an array
    // index; the short-circuit keeps month 13 away from the table.
    return year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day >= 1 &&
           day <= days_in_month(year, month - 1) && hour >= 0 && hour <= 23 && minute >= 0 &&
           minute <= 59 && second >= 0 && second <= 59;
}

}  // namespace

// --- Timestamp ---------------------------------------------------------------

Timestamp::Timestamp() : time_(0), valid_(false), date_only_(false) {}

Timestamp::Timestamp(time_t time, bool date_only)
    : time_(time), valid_(true), date_only_(date_only) {}

Timestamp::~Timestamp() = default;

Timestamp Timestamp::Now() {
    return Timestamp(time(nullptr), false);
}

// Leaves date_only_ as it was, so a date-only stamp stays one and still compares by day.
void Timestamp::SetTime(time_t time) {
    time_ = time;
    valid_ = true;
}

bool Timestamp::operator==(const Timestamp& other) const {
    return compare_stamps(*this, other) == 0;
}
bool Timestamp::operator<(const Timestamp& other) const {
    return compare_stamps(*this, other) < 0;
}
bool Timestamp::operator<=(const Timestamp& other) const {
    return compare_stamps(*this, other) <= 0;
}
bool Timestamp::operator>(const Timestamp& other) const {
    return compare_stamps(*this, other) > 0;
}
bool Timestamp::operator>=(const Timestamp& other) const {
    return compare_stamps(*this, other) >= 0;
}

void Timestamp::AddSeconds(int seconds) {
    // On overflow the builtin has already stored the wrapped sum in time_, so from then on only
    // the cleared flag tells that the value is meaningless.
    if (valid_ && __builtin_add_overflow(time_, static_cast<int64_t>(seconds), &time_)) {
        valid_ = false;  // beyond any representable time
    }
}

// A day is a fixed 86400 seconds here, so a move across a daylight-saving change shifts the local
// clock time by that change. The 64-bit constant widens the product, which therefore cannot
// overflow for any int.
void Timestamp::AddDays(int days) {
    if (valid_ && __builtin_add_overflow(time_, days * kSecondsPerDay, &time_)) {
        valid_ = false;
    }
}

// Keeps the local time of day and shortens the day to fit the target month: 31 January 2024 plus
// one month gives 29 February. If the time cannot be converted, the stamp stays valid and
// unchanged.
void Timestamp::AddMonths(int months) {
    if (!valid_) {
        return;
    }
    auto tm = local_time(time_);
    if (!tm) {
        return;
    }
    // The carry is a floor division, so negative moves borrow whole years.
    int64_t month = static_cast<int64_t>(tm->tm_mon) + months;
    // Integer division rounds towards zero, hence the separate negative branch. January (0) minus
    // one month gives month -1, carry -(12 / 12) = -1, and -1 + 12 = 11, December of the year
    // before.
    int64_t carry = month >= 0 ? month / 12 : -((11 - month) / 12);
    tm->tm_mon = static_cast<int>(month - carry * 12);
    tm->tm_year += static_cast<int>(carry);  // |carry| < 2^28: no overflow
    const int length = days_in_month(tm->tm_year + 1900, tm->tm_mon);
    if (tm->tm_mday > length) {
        tm->tm_mday = length;
    }
    // The old flag may be wrong for the new month, so mktime decides it afresh and the clock time
    // stays the same.
    tm->tm_isdst = -1;
    const time_t result = mktime(&*tm);
    // Refuses mktime's error value -1 and moments before 1970 alike; time_ then keeps the seconds
    // from before the move.
    valid_ = result >= 0;
    if (valid_) {
        time_ = result;
    }
}

// Changes the year alone and does not shorten the day, unlike AddMonths: 29 February 2024 plus one
// year is normalised by mktime to 1 March 2025.
void Timestamp::AddYears(int years) {
    if (!valid_) {
        return;
    }
    auto tm = local_time(time_);
    if (!tm) {
        return;
    }
    int year;
    if (__builtin_add_overflow(tm->tm_year, years, &year)) {
        valid_ = false;
        return;
    }
    tm->tm_year = year;  // keeps the daylight-saving flag of the conversion
    const time_t result = mktime(&*tm);
    valid_ = result >= 0;
    if (valid_) {
        time_ = result;
    }
}

// The outputs are set to -1 first, so a failed call leaves no old values behind. Second 0, which a
// default stamp holds, and earlier times count as having no date. On success the result repeats
// the day.
int Timestamp::GetDate(int& year, int& month, int& day) const {
    year = month = day = -1;
    if (!valid_ || time_ <= 0) {
        return -1;
    }
    auto tm = local_time(time_);
    if (!tm) {
        return -1;
    }
    year = tm->tm_year + 1900;
    month = tm->tm_mon + 1;
    day = tm->tm_mday;
    return day;
}

// Even a refused date turns the stamp into a date-only, invalid one; the former seconds stay in
// time_ unused. The fields are checked beforehand because mktime would accept 31 April and quietly
// turn it into 1 May.
bool Timestamp::SetDate(int year, int month, int day) {
    date_only_ = true;
    valid_ = false;
    if (!valid_date_time(year, month, day, 0, 0, 0)) {
        return false;
    }
    const time_t result = make_local_time(year, month, day, 0, 0, 0);
    valid_ = result >= 0;
    if (valid_) {
        time_ = result;
    }
    return valid_;
}

bool Timestamp::SetDateTime(int year, int month, int day, int hour, int minute, int second) {
    date_only_ = false;
    valid_ = false;
    if (!valid_date_time(year, month, day, hour, minute, second)) {
        return false;
    }
    const time_t result = make_local_time(year, month, day, hour, minute, second);
    valid_ = result >= 0;
    if (valid_) {
        time_ = result;
    }
    return valid_;
}

// An invalid stamp gives the empty text, and so does a time without a local form, since the
// formatters then leave their output untouched.
std::string Timestamp::ToText() const {
    std::string text;
    if (valid_) {
        if (date_only_) {
            format_date(time_, text);
        } else {
            format_date_time(time_, text);
        }
    }
    return text;
}

std::string Timestamp::ToSqlText() const {
    if (!valid_) {
        return "NULL";
    }
    // Keeps the low 32 bits and reads them as a signed number: 2147483647 is written as it is,
    // 2147483648 as -2147483648.
    return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(time_)));
}

// --- Free functions ------------------------------------------------------------

std::optional<struct tm> local_time(time_t time) {
    struct tm tm;
    // localtime_r writes into this call's own struct, so threads do not overwrite each other's
    // result as they could with localtime. It returns null when the year does not fit in an int.
    if (localtime_r(&time, &tm) == nullptr) {
        return std::nullopt;
    }
    return tm;
}

int compare_tm_date(const struct tm& a, const struct tm& b) {
    if (a.tm_year != b.tm_year) {
        return a.tm_year < b.tm_year ? -1 : 1;
    }
    if (a.tm_mon != b.tm_mon) {
        return a.tm_mon < b.tm_mon ? -1 : 1;
    }
    if (a.tm_mday != b.tm_mday) {
        return a.tm_mday < b.tm_mday ? -1 : 1;
    }
    return 0;
}

bool is_leap_year(int year) {
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

// When the conversion fails, out keeps its old content, so callers that must notice this start
// with an empty string.
void format_date(time_t time, std::string& out) {
    auto tm = local_time(time);
    if (!tm) {
        return;
    }
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%d.%02d.%02d", tm->tm_year + 1900, tm->tm_mon + 1,
             tm->tm_mday);
    out = buffer;
}

void format_date_time(time_t time, std::string& out) {
    auto tm = local_time(time);
    if (!tm) {
        return;
    }
    char buffer[96];
    snprintf(buffer, sizeof buffer, "%d.%02d.%02d %02d:%02d:%02d", tm->tm_year + 1900,
             tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec);
    out = buffer;
}

void format_duration(int64_t seconds, std::string& out) {
    char buffer[64];
    // Hours are not folded into days: 3723 gives "1:02:03" and 90000 gives "25:00:00".
    snprintf(buffer, sizeof buffer, "%lld:%02d:%02d", static_cast<long long>(seconds / 3600),
             static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));
    out = buffer;
}

bool parse_date_time(const char* text, time_t& time, bool& date_only) {
    time = 0;
    if (text == nullptr) {
        return false;
    }
    // 1 serves as the "no keyword" mark, which works because the real shifts are 0 or a whole day.
    // The keywords must match exactly, lower case included.
    const int64_t shift = strcmp(text, "today") == 0       ? 0
                          : strcmp(text, "tomorrow") == 0  ? kSecondsPerDay
                          : strcmp(text, "yesterday") == 0 ? -kSecondsPerDay
                                                           : 1;
    if (shift != 1) {
        // The current time of day stays in the result; date_only tells the caller that just the
        // day counts.
        time = ::time(nullptr) + shift;
        date_only = true;
        return true;
    }
    if (strlen(text) < 10) {
        return false;
    }
    int year = 0, month = 0, day = 0;
    if (sscanf(text, "%4d.%2d.%2d", &year, &month, &day) != 3 || day < 1 || day > 31 || month < 1 ||
        month > 12) {
        return false;
    }
    int hour = 0, minute = 0, second = 0;
    date_only = true;
    // The time starts at byte 11, after a ten-byte date and one separator that is not checked.
    // With 10 to 18 bytes only the date is read and the result is local midnight.
    if (strlen(text) >= 19) {
        if (sscanf(text + 11, "%2d:%2d:%2d", &hour, &minute, &second) != 3 || hour < 0 ||
            hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
            return false;
        }
        date_only = false;
    }
    const time_t result = make_local_time(year, month, day, hour, minute, second);
    if (result < 0) {
        return false;
    }
    time = result;
    return true;
}

// --- parse_time_format ---------------------------------------------------------

namespace {

const char* const kWeekdayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January",   "February", "March",    "April",
                                     "May",       "June",     "July",     "August",
                                     "September", "October",  "November", "December"};

// Century and year-of-century seen so far; either one rebuilds tm_year.
struct YearParts {
    bool has_century = false;
    int century = 0;
    bool has_year = false;
    int year = 0;

    // A century wins over the two-digit rule: 19 with 85 gives 1985, and 20 alone gives 2000.
    // Without one, 69 to 99 mean 1969 to 1999 and 0 to 68 mean 2000 to 2068.
    int FullYear() const {
        if (has_century) {
            return century * 100 + (has_year ? year : 0);
        }
        return year >= 69 ? 1900 + year : 2000 + year;
    }
};

bool is_space(char c) {
    return g_ascii_isspace(c);
}

const char* skip_spaces(const char* s) {
    while (is_space(*s)) {
        ++s;
    }
    return s;
}

// Up to as many digits as `hi` has; the value must lie in [lo, hi].
const char* read_number(const char* s, int lo, int hi, int& out) {
    // The width limit lets fields stand without separators: "%Y%m%d" splits "20240105" into 2024,
    // 1 and 5. It also keeps value at four digits at most, so it cannot overflow.
    const int max_digits = hi >= 1000 ? 4 : (hi >= 100 ? 3 : (hi >= 10 ? 2 : 1));
    if (!g_ascii_isdigit(*s)) {
        return nullptr;
    }
    int value = 0;
    for (int n = 0; n < max_digits && g_ascii_isdigit(*s); ++n, ++s) {
        value = value * 10 + (*s - '0');
    }
    if (value < lo || value > hi) {
        return nullptr;
    }
    out = value;
    return s;
}

// A full English name or its first three letters, ignoring case.
const char* read_name(const char* s, const char* const* names, int count, int& out) {
    // Full names are tried before abbreviations; otherwise "March" would match as "Mar" and leave
    // "ch" to fail against the rest of the format.
    for (int i = 0; i < count; ++i) {
        const size_t n = strlen(names[i]);
        if (g_ascii_strncasecmp(s, names[i], n) == 0) {
            out = i;
            return s + n;
        }
    }
    for (int i = 0; i < count; ++i) {
        if (g_ascii_strncasecmp(s, names[i], 3) == 0) {
            out = i;
            return s + 3;
        }
    }
    return nullptr;
}

// Returns the first unread byte, or null at the first mismatch; fields stored before that stay in
// tm. Composite conversions call it again with a longer format and the same years, so a %C outside
// still combines with the %y inside %D.
const char* parse_format(const char* s, const char* format, struct tm& tm, YearParts& years) {
    for (const char* f = format; *f != '\0' && s != nullptr; ++f) {
        if (is_space(*f)) {
            s = skip_spaces(s);
            continue;
        }
        if (*f != '%') {
            // At the end of the text *s is the zero byte, which differs from any format byte here,
            // so the walk cannot run past it.
            if (*s != *f) {
                return nullptr;
            }
            ++s;
            continue;
        }
        ++f;
        while (*f == 'E' || *f == 'O') {  // locale modifiers: ignored
            ++f;
        }
        int value = 0;
        switch (*f) {
            case '%':
                s = *s == '%' ? s + 1 : nullptr;
                break;
            case 'a':
            case 'A':
                if ((s = read_name(s, kWeekdayNames, 7, value))) {
                    tm.tm_wday = value;
                }
                break;
            case 'b':
            case 'B':
            case 'h':
                if ((s = read_name(s, kMonthNames, 12, value))) {
                    tm.tm_mon = value;
                }
                break;
            case 'C':
                if ((s = read_number(s, 0, 99, value))) {
                    years.has_century = true;
                    years.century = value;
                    // Rebuilt on each of %C and %y, so the two may come in either order and the
                    // later one completes the year.
                    tm.tm_year = years.FullYear() - 1900;
                }
                break;
            case 'd':
            case 'e':
                if ((s = read_number(s, 1, 31, value))) {
                    tm.tm_mday = value;
                }
                break;
            case 'D':
            case 'x':
                s = parse_format(s, "%m/%d/%y", tm, years);
                break;
            case 'H':
            case 'k':
                if ((s = read_number(s, 0, 23, value))) {
                    tm.tm_hour = value;
                }
                break;
            case 'I':
            case 'l':
                if ((s = read_number(s, 1, 12, value))) {
                    // Hour 12 becomes 0 and the others stay as read.
                    tm.tm_hour = value % 12;
                }
                break;
            case 'j':
                if ((s = read_number(s, 1, 366, value))) {
                    tm.tm_yday = value - 1;
                }
                break;
            case 'm':
                if ((s = read_number(s, 1, 12, value))) {
                    tm.tm_mon = value - 1;
                }
                break;
            case 'M':
                if ((s = read_number(s, 0, 59, value))) {
                    tm.tm_min = value;
                }
                break;
            case 'S':
                if ((s = read_number(s, 0, 61, value))) {
                    tm.tm_sec = value;
                }
                break;
            case 'R':
                s = parse_format(s, "%H:%M", tm, years);
                break;
            case 'T':
            case 'X':
                s = parse_format(s, "%H:%M:%S", tm, years);
                break;
            case 'r':
                s = parse_format(s, "%I:%M:%S %p", tm, years);
                break;
            case 'c':
                s = parse_format(s, "%x %X", tm, years);
                break;
            case 'U':
            case 'W':
                s = read_number(s, 0, 53, value);  // read, not stored
                break;
            case 'w':
                if ((s = read_number(s, 0, 6, value))) {
                    tm.tm_wday = value;
                }
                break;
            case 'Y':
                if ((s = read_number(s, 0, 9999, value))) {
                    // Bypasses YearParts, so a %C or %y later in the format overwrites this year.
                    tm.tm_year = value - 1900;
                }
                break;
            case 'y':
                if ((s = read_number(s, 0, 99, value))) {
                    years.has_year = true;
                    years.year = value;
                    tm.tm_year = years.FullYear() - 1900;
                }
                break;
            case 'n':
            case 't':
                s = skip_spaces(s);
                break;
            default:  // %p, unknown conversions and a '%' at the end of the format
                // Returning at once matters when the format ends in '%': f then stands on the
                // terminator, and the loop's ++f would step beyond it.
                return nullptr;
        }
    }
    return s;
}

}  // namespace

// Text left over after the format is no error; the caller can inspect the returned position.
// Fields the format does not mention keep what the caller put in tm, so it should be initialised
// first.
const char* parse_time_format(const char* text, const char* format, struct tm& tm) {
    if (text == nullptr || format == nullptr) {
        return nullptr;
    }
    YearParts years;
    return parse_format(text, format, tm, years);
}
