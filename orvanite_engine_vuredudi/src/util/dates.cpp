/* Dates: the time SOURCE_DATE_EPOCH fixes, and the PDF date string of the
 * run's date. */
#include "vdd_utils.h"
#include "orvanite/host_env.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* ------------------------------------------------------------------ dates */

int64_t vdd_util_get_unique_time_if_given(void) {
    const char *source_date_epoch = getenv(orvanite::kSourceDateEpoch);
    if (!source_date_epoch)
        return -1;
    std::optional<int64_t> epoch =
        orvanite::parse_source_date_epoch(source_date_epoch, orvanite::EpochSyntax::CDecimal);
    // A value that fails to parse gives -1, the same answer as an unset variable, so a caller
    // cannot tell the two apart.
    return epoch ? *epoch : -1;
}

// Writes ovpi_source_date_epoch in UTC and returns the length of the text. With a four-digit year
// the caller's buffer needs 17 bytes, or 24 with the zone: epoch 0 gives D:19700101000000.
int vdd_util_format_asn_date(char *date_string, int need_timezone) {
    time_t when = (time_t)ovpi_source_date_epoch;
    struct tm bd;
    memset(&bd, 0, sizeof(bd));
    if (!gmtime_r(&when, &bd))
        memset(&bd, 0, sizeof(bd));
    if (need_timezone) {
        // gmtime_r sets tm_isdst to 0, so the zone comes out as -00'00'.
        int tz_hour = bd.tm_isdst > 0 ? 1 : 0;
        sprintf(date_string, "D:%04d%02d%02d%02d%02d%02d%c%02d'%02d'", bd.tm_year + 1900,
                bd.tm_mon + 1, bd.tm_mday, bd.tm_hour, bd.tm_min, bd.tm_sec,
                bd.tm_isdst > 0 ? '+' : '-', tz_hour, 0);
    } else {
        sprintf(date_string, "D:%04d%02d%02d%02d%02d%02d", bd.tm_year + 1900, bd.tm_mon + 1,
                bd.tm_mday, bd.tm_hour, bd.tm_min, bd.tm_sec);
    }
    return (int)strlen(date_string);
}
