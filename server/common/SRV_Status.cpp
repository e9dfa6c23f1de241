// The texts of the reply statuses and the log of a failed reply.
#include "SRV_Status.h"

#include "ZarnUtility.h"

// Failed replies are logged in the command loop's file.
static const c_LogModule_t LOOP_LOG_MODULE = {"MorvaneServerLog.txt", "MorvaneServer"};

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
    c_lprintf(&LOOP_LOG_MODULE, C_LOG_ERROR, __LINE__, "From %s: %s", "main command loop", SRV_GetStatusText(status));
}
