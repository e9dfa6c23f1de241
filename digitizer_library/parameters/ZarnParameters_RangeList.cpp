/*
 * ZarnParameters_RangeList: the range part of a type-0 parameter (limits,
 * step, default, or a range function of the plug-in) and the value list of a
 * type-1 parameter (its ParamValue children, or a values function), both read
 * from the board element.
 */
#include <math.h>

#include "DravikLog.h"
#include "ZarnParametersBuild.h"

namespace parambuild {

/* Range part of a type-0 parameter, from the board element. */
bool buildRange(c_Parameter_t* p, xmlNodePtr boardNode, xmlDocPtr defs) {
    // Each flag records that its attribute was read and parsed. The mandatory check after the walk
    // reads them only when no range function is bound.
    bool hasMin = false, hasMax = false, hasIncr = false, hasDefault = false;
    c_RangeDefFcn_t rangeFunction = NULL;
    // Kept only for the failure message, which is logged after the walk has moved past the
    // attribute.
    const char* rangeFunctionName = NULL;

    // One pass over the board element's attributes picks a target field and its seen-flag for each
    // numeric attribute, so the single parse step after the branches serves min, max, incr and
    // defval alike.
    for (xmlAttrPtr attribute = boardNode->properties; attribute != NULL; attribute = attribute->next) {
        const char* name = (const char*)attribute->name;
        const char* text = attributeText(attribute);
        double* target = NULL;
        bool* seen = NULL;
        if (strcmp(name, "min") == 0) {
            target = &p->min;
            seen = &hasMin;
        } else if (strcmp(name, "max") == 0) {
            target = &p->max;
            seen = &hasMax;
        } else if (strcmp(name, "incr") == 0) {
            target = &p->incr;
            seen = &hasIncr;
        } else if (strcmp(name, "defval") == 0) {
            // Unlike the other three, defval also sets preferred, so the parameter starts with the
            // same current and preferred value.
            target = &p->value;
            seen = &hasDefault;
        } else if (strcmp(name, "rangedef") == 0) {
            rangeFunctionName = text;
            // The attribute text is a function name bound through the definitions. If no function
            // is found the build fails, and an empty name is logged as "NULL".
            rangeFunction = (c_RangeDefFcn_t)bindFunction(defs, text);
            if (rangeFunction == NULL) {
                DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                           "Parameter '%s' requires a missing function '%s' to define its ranges.", p->codename,
                           text[0] != '\0' ? text : "NULL");
                return false;
            }
            // Skips the numeric parse below, because the rangedef text is a name, not a number.
            continue;
        } else {
            // Any other attribute is skipped here and left as the earlier attribute walk set it.
            continue;
        }
        // A text that doesn't parse fails the whole build. c_pfromnode then frees the partly
        // filled record.
        if (!parseFloating(text, target)) {
            DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't parse numeric value from string '%s'.", text);
            return false;
        }
        *seen = true;
        if (target == &p->value)
            p->preferred = p->value;
    }

    // The function runs after every attribute has been read, so it sees any limits already parsed
    // and may overwrite them. A non-zero return fails the build.
    if (rangeFunction != NULL) {
        int result = rangeFunction(p);
        if (result != 0) {
            DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                       "Parameter '%s' failed to create its values list from function '%s' [ERR %i]", p->codename,
                       rangeFunctionName, result);
            return false;
        }
    } else {
        // Only the first gap in the order min, max, incr, defval is reported. For example, an
        // element with only min and defval reports "max". A read-only parameter may lack defval.
        const char* missing = !hasMin                                            ? "min"
                              : !hasMax                                          ? "max"
                              : !hasIncr                                         ? "incr"
                              : (!hasDefault && p->accesstype != readOnlyCode()) ? "defval"
                                                                                 : NULL;
        if (missing != NULL) {
            DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter '%s' misses mandatory attribute '%s'.", p->name,
                       missing);
            return false;
        }
    }

    // These checks only warn and the build still succeeds. min 10 with max 5 is logged but kept,
    // and the negated test also catches min equal to max or a NaN limit.
    if (!(p->min < p->max))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING, "Invalid range: [%f, %f]", p->min, p->max);
    if (p->value > p->max)
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING, "Invalid default value: %f > max (%f)", p->value, p->max);
    if (p->value < p->min)
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING, "Invalid default value: %f < min (%f)", p->value, p->min);
    // A NaN default fails both comparisons above, so it needs this test of its own.
    if (isnan(p->value))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING, "Invalid default value: %f", p->value);
    // isfinite rejects both an infinite and a NaN step.
    if (!isfinite(p->incr))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING, "Invalid incr value: %f", p->incr);
    return true;
}

namespace {

/* One ParamValue child of a list parameter; false fails the build. */
bool appendListValue(c_Parameter_t* p, xmlNodePtr child, xmlNodePtr section, const char* defaultText,
                     bool* defaultFound) {
    // This codename names the element in the category section that holds the value's display name
    // and number.
    const char* codeName = c_xml_getattributevalue(child, "codename", 0);
    if (codeName == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter '%s' misses attribute 'codename'.", p->codename);
        return false;
    }
    // The value element may be missing. The display name then falls back to the codename, and
    // elementCode receives NULL.
    xmlNodePtr valueElement = c_xml_getfirstchildrenelementfromname(section, codeName);
    const char* displayName = valueElement != NULL ? c_xml_getattributevalue(valueElement, "name", 0) : NULL;
    if (displayName == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_DETAIL, "List value '%s' misses attribute 'name'. Using 'codename'.",
                   codeName);
        displayName = codeName;
    }
    double value = 0;
    if (!elementCode(valueElement, &value))
        return false;

    uint32_t regvalue = 0;
    const char* regText = c_xml_getattributevalue(child, "regvalue", 0);
    if (regText != NULL) {
        long long parsed = 0;
        // The parsed integer is cut to its low 32 bits when stored.
        if (!parseCInteger(regText, &parsed)) {
            DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parse of regvalue '%s' for parameter value '%s' failed.",
                       regText, codeName);
            return false;
        }
        regvalue = (uint32_t)parsed;
    } else {
        /* The value stands for its register value; a negative one wraps as a
         * 32-bit two's complement word. */
        if (!isfinite(value) || fabs(value) >= 9.2e18) {
            DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                       "Parameter '%s': list element '%s' has no usable value to stand for its regvalue.", p->codename,
                       codeName);
            return false;
        }
        regvalue = (uint32_t)(int64_t)value;
        DRAVIK_LOG(
            DravikLog::Parameters, C_LOG_DETAIL,
            "Parameter '%s': list element '%s' misses attribute 'regvalue'. Will use its value cast to uint32_t (%u)",
            p->codename, codeName, regvalue);
    }

    // The check comes before the write, so values[] never holds more than C_PARAM_MAX_VALUES
    // entries, and a surplus value fails the build instead.
    if (p->count >= C_PARAM_MAX_VALUES) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                   "More than %d list values provided for parameter '%s'. Please check the XML.", C_PARAM_MAX_VALUES,
                   p->codename);
        return false;
    }
    c_ParamValue_t* entry = &p->values[p->count++];
    entry->value = value;
    entry->regvalue = regvalue;
    // copyText returns true when it had to crop, which only warns.
    if (copyText(entry->codename, codeName))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING,
                   "value codename '%s' too long. will be cropped to the first %zu characters (possible errors).",
                   codeName, kTextMax);
    if (copyText(entry->name, displayName))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING,
                   "value '%s' name '%s' too long. will be cropped to the first %zu characters.", codeName, displayName,
                   kTextMax);

    // Only the first value whose codename equals defval sets the default. A later duplicate
    // codename leaves it unchanged.
    if (defaultText != NULL && !*defaultFound && strcmp(codeName, defaultText) == 0) {
        p->value = value;
        p->preferred = value;
        *defaultFound = true;
    }
    return true;
}

} // namespace

/* List part of a type-1 parameter, from the board element. */
bool buildList(c_Parameter_t* p, xmlNodePtr boardNode, xmlDocPtr defs) {
    // For a list, defval is the codename of one listed value, not a number.
    const char* defaultText = c_xml_getattributevalue(boardNode, "defval", 0);
    const char* category = c_xml_getattributevalue(boardNode, "category", 0);
    if (category == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter '%s' misses mandatory attribute 'category'.",
                   p->name);
        return false;
    }
    // The ParameterValues section of this category is needed both for its code and for the value
    // elements. Without it, or without its code, the build fails here with no message.
    xmlNodePtr section = findSectionChild(defs, "ParameterValues", category);
    const char* codeText = section != NULL ? c_xml_getattributevalue(section, "code", 0) : NULL;
    if (codeText == NULL)
        return false;
    long long categoryCode = 0;
    // An unparsable code is logged, but the build goes on with listCategory -1, the same as the
    // c_pnew default.
    if (parseCInteger(codeText, &categoryCode)) {
        p->listCategory = (int32_t)categoryCode;
    } else {
        p->listCategory = -1;
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't parse code for param category '%s' from string '%s'.",
                   category, codeText);
    }

    bool defaultFound = false;
    bool functionRan = false;
    // Children are handled in document order. ParamValue entries after a values function are
    // appended behind whatever count the function left.
    for (xmlNodePtr child = boardNode->children; child != NULL; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (strcmp(elementName(child), "ValuesDefinitionFunction") == 0) {
            const char* functionName = c_xml_getattributevalue(child, "codename", 0);
            c_ValuesDefFcn_t function = (c_ValuesDefFcn_t)bindFunction(defs, functionName);
            if (function == NULL) {
                DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                           "Parameter '%s' requires a missing function '%s' to define its values list.", p->codename,
                           (functionName != NULL && functionName[0] != '\0') ? functionName : "NULL");
                return false;
            }
            int result = function(p);
            if (result != 0) {
                DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                           "Parameter '%s' failed to create its values list from function '%s' [ERR %i]", p->codename,
                           functionName, result);
                return false;
            }
            // Checked after the call because the function fills values[] itself. A full list, with
            // count equal to the maximum, is still accepted.
            if (p->count > C_PARAM_MAX_VALUES) { /* a function that overran the list */
                DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                           "More than %d list values provided for parameter '%s'. Please check the XML.",
                           C_PARAM_MAX_VALUES, p->codename);
                return false;
            }
            functionRan = true;
        } else if (strcmp(elementName(child), "ParamValue") == 0) {
            if (!appendListValue(p, child, section, defaultText, &defaultFound))
                return false;
        }
    }

    /* A values function defines the list and its default itself. */
    if (defaultFound || functionRan)
        return true;
    // LEAVE_AS_IS is honoured only when no listed value matched first, so a value with that
    // codename would become the default instead.
    if (defaultText != NULL && strcmp(defaultText, "LEAVE_AS_IS") == 0) {
        p->leaveAsIs = 1; /* the board keeps its own setting */
        return true;
    }
    // defval names no listed value, so the build fails.
    if (defaultText != NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter '%s' doesn't specify a valid default value ('%s').",
                   p->name, defaultText);
        return false;
    }
    // Without any defval, only a read-only parameter is accepted.
    if (p->accesstype == readOnlyCode())
        return true;
    DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter '%s' misses mandatory attribute 'defval'.", p->name);
    return false;
}

} // namespace parambuild
