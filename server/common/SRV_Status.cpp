// The texts of the reply statuses and the log of a failed reply.
#include "SRV_Status.h"

#include "SRV_Log.h"
#include "ZarnUtility.h"

const char* SRV_GetStatusText(SRVStatus_t status) {
    static const char GENERIC_TEXT[] = "Generic Error.";
    switch (status) {
#define SRV_STATUS(name, code, text) \
    case name:                       \
        return (text)[0] != '\0' ? (text) : GENERIC_TEXT;
#include "SRV_Status.def"
#undef SRV_STATUS
    default: return GENERIC_TEXT;
    }
}

void SRV_LogServerError(SRVStatus_t status) {
    SRV_LOG(SRVLog::MorvaneServer, C_LOG_ERROR, "From %s: %s", "main command loop", SRV_GetStatusText(status));
}
