/*
 * ZarnParametersShared: what the parameter build and the value engine share:
 * the read-only access code, the collection code range.
 */
#ifndef ZARN_PARAMETERS_SHARED_H
#define ZARN_PARAMETERS_SHARED_H

#include "ZarnRecords.h"

/* The access-type table is filled once when the library loads: the codes are
 * looked up by name once, not on every set and get. */
static inline uint8_t readOnlyCode() {
    static const uint8_t code = c_getAccessTypeCode("READONLY");
    return code;
}

/* Whether code falls in the collection's code range. */
static inline bool holdsCode(const c_ParamCollection_t* collection, int32_t code) {
    return code >= collection->firstCode && code <= collection->lastCode;
}

#endif
