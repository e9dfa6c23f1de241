/*
 * SRV_Status: the status of every reply, and its text in the command loop's
 * log.
 */
#ifndef SRV_STATUS_H
#define SRV_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status of every reply, and the process's exit code: 0 success, negative
 * otherwise. The values are the rows of SRV_Status.def. */
typedef int16_t SRVStatus_t;

enum {
#define SRV_STATUS(name, code, text) name = code,
#include "SRV_Status.def"
#undef SRV_STATUS
};

/* The text of a status in the command loop's log: its row's text, or
 * "Generic Error." for a value without one. */
const char* SRV_GetStatusText(SRVStatus_t status);
/* Logs a failed reply: "From main command loop: <text>" (error level). */
void SRV_LogServerError(SRVStatus_t status);

#ifdef __cplusplus
}
#endif

#endif /* SRV_STATUS_H */
