// The global record and the category index levels of the server
// definitions.
#include "SRV_Globals.h"

#include <cstdlib>

#include "SRV_Log.h"

// Starts as NULL, and both functions below check for that: until the global record is set they
// fail, returning SRV_INVALID_LEVEL or -1.
SRVGlobals_t* SRV_Globals = NULL;

// Reads the "level" attribute of the first node that
// "/ServerDefinitions/ServerParameters/<categoryName>" matches in the server definitions. It
// returns SRV_INVALID_LEVEL when the query can't be written, there is no document or node, the
// attribute is missing, or its text has no leading number.
int32_t SRV_GetCategoryIndexLevel(const char* categoryName) {
    char query[1024];
    if (c_xml_snprintf(query, sizeof query, "/ServerDefinitions/ServerParameters/%s", categoryName) < 0) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR, "Can't write query to get index level for parameter category '%s'",
                categoryName);
        return SRV_INVALID_LEVEL;
    }
    xmlDocPtr document = SRV_Globals != NULL ? SRV_Globals->serverDefinitions : NULL;
    xmlNodePtr node = document != NULL ? c_xml_getfirstnodefromxpathquery(document, query) : NULL;
    if (node == NULL) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR,
                "Can't find node '%s' in server definition file to get index level for parameter category",
                categoryName);
        return SRV_INVALID_LEVEL;
    }
    const char* text = c_xml_getattributevalue(node, "level", 0);
    if (text == NULL) {
        // A missing attribute is logged only at detail level, while the other failures log an
        // error.
        SRV_LOG(SRVLog::Common, C_LOG_DETAIL, "Can't find index level for parameter category %s", categoryName);
        return SRV_INVALID_LEVEL;
    }
    char* end = NULL;
    // Base 0 also accepts "0x" hexadecimal and leading-zero octal, so "010" reads as 8. Text after
    // the digits is ignored: "3abc" gives 3.
    long level = std::strtol(text, &end, 0);
    if (end == text) {
        SRV_LOG(SRVLog::Common, C_LOG_ERROR,
                "Can't parse parameter level from string '%s' for server parameter category '%s'", text, categoryName);
        return SRV_INVALID_LEVEL;
    }
    return static_cast<int32_t>(level);
}

// Fills SRV_Globals->levels from the table, one slot per category. The first category that fails
// stops the loop: slots already written keep their new values and later ones keep their old
// values.
int SRV_GetCategoryIndexLevels(void) {
    // Read in the alphabetical order of the category names.
    static const struct {
        const char* name;
        int slot;
    } CATEGORIES[] = {
        {"SRVBoardParameters", SRV_LEVEL_BOARD},
        {"SRVChannelParameters", SRV_LEVEL_CHANNEL},
        {"SRVDTSpectrumParameters", SRV_LEVEL_DT_SPECTRUM},
        {"SRVEnergySpectrumParameters", SRV_LEVEL_ENERGY_SPECTRUM},
        {"SRVHVChannelParameters", SRV_LEVEL_HV_CHANNEL},
        {"SRVHVRangeParameters", SRV_LEVEL_HV_RANGE},
        {"SRVLVDSGroupParameters", SRV_LEVEL_LVDS_GROUP},
        {"SRVMCSSpectrumParameters", SRV_LEVEL_MCS_SPECTRUM},
        {"SRVMonOutParameters", SRV_LEVEL_MON_OUT},
        {"SRVROIParameters", SRV_LEVEL_ROI},
        {"SRVVirtualTraceParameters", SRV_LEVEL_VIRTUAL_TRACE},
    };
    if (SRV_Globals == NULL)
        return -1;
    for (const auto& category : CATEGORIES) {
        int32_t level = SRV_GetCategoryIndexLevel(category.name);
        if (level == SRV_INVALID_LEVEL) {
            SRV_LOG(SRVLog::Common, C_LOG_ERROR, "Can't get index level for category '%s'", category.name);
            return -1;
        }
        SRV_Globals->levels[category.slot] = level;
    }
    return 0;
}
