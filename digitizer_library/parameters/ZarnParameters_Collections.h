/*
 * ZarnParameters_Collections: what the library's own levels use of the
 * collections beside the exported calls of ZarnParameters.h. Not exported.
 */
#ifndef ZARN_PARAMETERS_COLLECTIONS_H
#define ZARN_PARAMETERS_COLLECTIONS_H

#include "ZarnParameters.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Frees every parameter of the collection, then the collection. */
void _pcfreeall(c_ParamCollection_t* collection);
/* Element name of a category number, or NULL. */
const char* getParamCategoryName(int32_t category);
/* The code range of a category number in the library definitions, which its
 * collections and recorded value blocks span; false after a message. */
bool getParamCategoryCodeRange(int32_t category, int32_t* firstCode, int32_t* lastCode);

#ifdef __cplusplus
}
#endif

#endif /* ZARN_PARAMETERS_COLLECTIONS_H */
