/* Every parameter of an opened digitizer record: a walk over all of its
 * collections, and the check that each parameter a client may set reads back
 * its preferred value (what an open must leave). */
#ifndef TEST_SUPPORT_RECORD_PARAMETERS_H
#define TEST_SUPPORT_RECORD_PARAMETERS_H

#include <math.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ZarnDPPLayer.h"

namespace testsup {

using ParameterVisit = std::function<void(const std::string& where, c_Parameter_t*)>;

/* Calls fn for every parameter of the collection, with its place. */
inline void ForEachParameterOf(c_ParamCollection_t* collection, const std::string& where, const ParameterVisit& fn) {
    if (collection == NULL)
        return;
    for (int32_t i = 0; i <= collection->lastCode - collection->firstCode; ++i)
        if (collection->items[i] != NULL)
            fn(where, collection->items[i]);
}

/* Calls fn for every parameter of every collection of the record, with a
 * label naming its place ("board", "channel 3", ...). */
inline void ForEachParameter(c_Digitizer_t* d, const ParameterVisit& fn) {
    const c_BoardDescriptor_t& desc = d->descriptor;
    ForEachParameterOf(d->boardColl, "board", fn);
    for (int g = 0; g < desc.NumGroups; ++g)
        ForEachParameterOf(d->groupColl[g], "group " + std::to_string(g), fn);
    for (int c = 0; c < desc.NumChannels; ++c)
        ForEachParameterOf(d->channels[c].coll, "channel " + std::to_string(c), fn);
    for (uint32_t l = 0; l < desc.LVDSGroups; ++l)
        ForEachParameterOf(d->lvdsColl[l], "lvds " + std::to_string(l), fn);
    for (int t = 0; t < DPPL_MAX_VTRACES; ++t)
        ForEachParameterOf(d->vtrace[t].coll, "trace " + std::to_string(t), fn);
    for (uint32_t h = 0; h < desc.HVChannels; ++h) {
        ForEachParameterOf(d->hv[h].coll, "hv " + std::to_string(h), fn);
        for (uint32_t r = 0; r < d->hv[h].rangeCount; ++r)
            ForEachParameterOf(d->hv[h].ranges[r].coll, "hv range " + std::to_string(h) + "/" + std::to_string(r), fn);
    }
    ForEachParameterOf(d->monOutColl, "monout", fn);
    for (uint32_t v = 0; v < desc.VGAs; ++v)
        ForEachParameterOf(d->vgaColl[v], "vga " + std::to_string(v), fn);
}

/* Every parameter that is not read-only reads back its preferred value; the
 * number of parameters checked. */
inline int ExpectEveryParameterAtPreferred(c_Digitizer_t* d) {
    int checked = 0;
    ForEachParameter(d, [&](const std::string& where, c_Parameter_t* p) {
        if (p->accesstype == c_getAccessTypeCode("READONLY"))
            return;
        double value = NAN;
        ASSERT_EQ(0, c_pget(d, p, &value)) << where << " " << p->codename;
        EXPECT_NEAR(p->preferred, value, 1e-9) << where << " " << p->codename;
        ++checked;
    });
    return checked;
}

} // namespace testsup

#endif
