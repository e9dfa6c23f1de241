/*
 * SRVParameter: creation, reading, writing and freeing of one server
 * parameter, and the list type of complex parameters.
 */
#include "SRVParameter.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "SRV_Globals.h"
#include "SRV_Log.h"

namespace {

// Size of every query or path buffer below; a negative c_xml_snprintf result is treated as "could
// not build the query".
constexpr size_t kQuerySize = 512;
// Longest text kept in a parameter's name or codename, leaving one byte of SRV_PARAM_TEXT_SIZE for
// the terminator.
constexpr size_t kTextMax = SRV_PARAM_TEXT_SIZE - 1;

/* --------------------------------------------------------------- helpers */

xmlDocPtr libraryDefinitions() {
    // Prefers the document held in the global record, and falls back to the library's own
    // definitions while the record or its document is unset.
    if (SRV_Globals != nullptr && SRV_Globals->libraryDefinitions != nullptr)
        return SRV_Globals->libraryDefinitions;
    return c_getLibraryDefinitions();
}

// NULL while SRV_Globals is unset; callers pass this NULL on to the XML lookups.
xmlDocPtr serverDefinitions() { return SRV_Globals != nullptr ? SRV_Globals->serverDefinitions : nullptr; }

/* The index level of a server category slot, or SRV_INVALID_LEVEL. */
int32_t categoryLevel(int slot) { return SRV_Globals != nullptr ? SRV_Globals->levels[slot] : SRV_INVALID_LEVEL; }

// NULL when the element has no such attribute; callers treat that as "not specified".
const char* attribute(xmlNodePtr element, const char* name) { return c_xml_getattributevalue(element, name, 0); }

/* The text of an attribute met while walking an element's attributes: an
 * attribute without text counts as empty text. */
const char* attributeText(xmlNodePtr element, xmlAttrPtr attr) {
    // Turns a NULL into "", so an attribute without text takes the empty-text path. For
    // "utilparam" that path is the server-only kind in applyUtilParam.
    const char* text = c_xml_getattributevalue(element, (const char*)attr->name, 0);
    return text != nullptr ? text : "";
}

// Copies at most kTextMax characters and always writes the terminator, so a longer source is
// cropped. The destination must hold SRV_PARAM_TEXT_SIZE bytes.
void copyText(char* destination, const char* source) {
    std::strncpy(destination, source, kTextMax);
    destination[kTextMax] = '\0';
}

/* ------------------------------------------------------ value list frees */

void freeBindingList(List_t** bindings) {
    // Frees each binding record, then the list nodes through List_free, which also sets *bindings
    // to NULL. It does nothing when the list was never created.
    if (*bindings == nullptr)
        return;
    // Each node's data is a binding from c_calloc in addBinding, which the list owns once it is
    // appended.
    for (List_t* node = *bindings; node != nullptr; node = node->next)
        c_free(node->data);
    List_free(bindings);
}

// Frees the value's bindings first, then the value itself; a NULL value is skipped.
void freeParamValue(SRVParamValue_t* value) {
    if (value == nullptr)
        return;
    freeBindingList(&value->utilParamValueBindings);
    c_free(value);
}

// Frees each value with its bindings, then the nodes, and leaves *values NULL.
void freeValueList(List_t** values) {
    if (*values == nullptr)
        return;
    for (List_t* node = *values; node != nullptr; node = node->next)
        freeParamValue((SRVParamValue_t*)node->data);
    List_free(values);
}

/* Drops what an earlier "utilparam" attribute made, so that a later one
 * replaces it without leaking. */
void releaseKind(SRVParameter_t* param) {
    // Only the server-only kind owns its library parameter, which c_pfromnode created. A simple
    // kind points at a parameter that SRVParameter_FindUtilParam found, so it is not deleted here.
    freeValueList(&param->paramValueList);
    if (param->type == SRV_PARAM_TYPE_SERVER_ONLY)
        c_pdelete(param->utilParam);
    param->utilParam = nullptr;
    param->type = SRV_PARAM_TYPE_UNDEFINED;
}

/* --------------------------------------------------------- kind builders */

void takeLibraryParameter(SRVParameter_t* param, c_Parameter_t* utilParam, int32_t type) {
    // Takes the value category and the current value from the library parameter; the kind owns no
    // value list.
    param->utilParam = utilParam;
    param->paramValueList = nullptr;
    param->valueCategory = (uint32_t)utilParam->listCategory;
    param->value = utilParam->value;
    param->type = type;
}

// Finds the element's definition in the server definitions under "ServerParameters" and builds a
// library parameter from both nodes.
bool buildServerOnly(c_Digitizer_t* dig, xmlNodePtr element, SRVParameter_t* param) {
    c_Parameter_t* utilParam = nullptr;
    xmlNodePtr definition =
        c_findDefinitionsNodeFromBoardNodeExtended(element, serverDefinitions(), "ServerParameters");
    // The index passed is the owner's own, in the slot at param->level.
    if (definition != nullptr)
        utilParam = c_pfromnode(nullptr, element, definition, param->index[param->level]);
    if (utilParam == nullptr) {
        const char* codename = attribute(element, "codename");
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_DETAIL, "Can't create utils parameter for server parameter %s",
                      codename != nullptr ? codename : "NULL");
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "can't create server parameter '%s'.", param->codename);
        return false;
    }
    takeLibraryParameter(param, utilParam, SRV_PARAM_TYPE_SERVER_ONLY);
    return true;
}

// libCodename names a library parameter; the lookup uses param's index vector, so it reaches the
// owner's channel, group and so on.
bool buildSimple(c_Digitizer_t* dig, const char* libCodename, SRVParameter_t* param) {
    c_Parameter_t* utilParam = SRVParameter_FindUtilParam(dig, libCodename, param);
    if (utilParam == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_DETAIL, "Can't find parameter '%s'.", libCodename);
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_DETAIL,
                      "can't create simple server parameter '%s' from utils param '%s'.", param->codename, libCodename);
        return false;
    }
    takeLibraryParameter(param, utilParam, SRV_PARAM_TYPE_SIMPLE);
    return true;
}

// The attribute text selects the kind: "DPPL_PARAM_INVALID" gives a complex parameter built from
// the element's Value children, "" gives a server-only one, and any other text is taken as a
// library codename for a simple one. releaseKind runs first, so when both the definition and the
// node carry "utilparam", the node's replaces the definition's.
bool applyUtilParam(c_Digitizer_t* dig, xmlNodePtr element, const char* text, SRVParameter_t* param) {
    releaseKind(param);
    if (std::strcmp(text, "DPPL_PARAM_INVALID") == 0) {
        if (SRVParameter_CreateComplex(dig, element, param) != 0) {
            SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "can't create complex server parameter '%s'.",
                          param->codename);
            return false;
        }
        param->type = SRV_PARAM_TYPE_COMPLEX;
        return true;
    }
    if (text[0] == '\0')
        return buildServerOnly(dig, element, param);
    return buildSimple(dig, text, param);
}

/* A decimal code as "%d" reads it, refusing what does not fit 32 bits. */
bool parseCode(const char* text, int32_t* code) {
    // errno is cleared first, so ERANGE can only come from this strtol. The explicit range test
    // rejects values that fit a 64-bit long but not int32_t, such as "2147483648". Trailing text
    // is accepted: "12x" reads as 12.
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || value < INT32_MIN || value > INT32_MAX)
        return false;
    *code = (int32_t)value;
    return true;
}

/* What the attribute walk has seen of the mandatory attributes. */
struct Seen {
    // Shared by both attribute walks, so each mandatory attribute may come from the definition or
    // from the node.
    bool code = false;
    bool name = false;
    bool utilparam = false;
};

/* Applies the attributes of one element in document order; false after a
 * logged failure. */
bool walkAttributes(c_Digitizer_t* dig, xmlNodePtr element, SRVParameter_t* param, Seen* seen) {
    // Attributes other than code, name and utilparam are ignored. A repeated one is applied again,
    // so the last one in walk order wins.
    for (xmlAttrPtr attr = element->properties; attr != nullptr; attr = attr->next) {
        const char* name = (const char*)attr->name;
        const char* text = attributeText(element, attr);
        if (std::strcmp(name, "code") == 0) {
            // parseCode writes param->code only on success, so a failure leaves the earlier code
            // in place.
            if (!parseCode(text, &param->code)) {
                SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "can't read integer code from parameter '%s'.",
                              param->codename);
                return false;
            }
            seen->code = true;
        } else if (std::strcmp(name, "name") == 0) {
            // A name that is too long is only warned about; copyText then keeps its first kTextMax
            // characters.
            if (std::strlen(text) > kTextMax) {
                SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_WARNING,
                              "parameter '%s' name '%s' too long. will be cropped to the first %zu characters.",
                              param->codename, text, kTextMax);
            }
            copyText(param->name, text);
            seen->name = true;
        } else if (std::strcmp(name, "utilparam") == 0) {
            seen->utilparam = true;
            if (!applyUtilParam(dig, element, text, param))
                return false;
        }
    }
    return true;
}

// All fields are zeroed, the code is set to -1 and every index slot to SRV_PARAM_NO_INDEX, so
// slots above the owner's level stay marked unused.
SRVParameter_t* newParameter() {
    SRVParameter_t* param = (SRVParameter_t*)c_calloc(1, sizeof(SRVParameter_t));
    if (param == nullptr)
        return nullptr;
    param->code = -1;
    param->type = SRV_PARAM_TYPE_UNDEFINED;
    for (uint32_t& slot : param->index)
        slot = SRV_PARAM_NO_INDEX;
    return param;
}

/* The definition element "ServerParameters/<category>/<codename>" of a
 * "Parameter" element, or NULL after logging. */
xmlNodePtr findServerDefinition(c_Digitizer_t* dig, xmlNodePtr node, const char* codename) {
    // The category is the name of the Parameter element's parent element. A node under
    // SRVChannelParameters with codename X gives "ServerParameters/SRVChannelParameters/X". A
    // missing or non-element parent leaves the category empty.
    xmlNodePtr parent = node->parent;
    const char* category = parent != nullptr && parent->type == XML_ELEMENT_NODE && parent->name != nullptr
                               ? (const char*)parent->name
                               : "";
    char path[kQuerySize];
    if (c_xml_snprintf(path, sizeof path, "ServerParameters/%s/%s", category, codename) < 0) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "can't find descendant '%s' from definition file.", path);
        return nullptr;
    }
    // The search starts at the root of the server definitions.
    xmlNodePtr definition = c_xml_getfirstdescendantelementfromname(c_xml_getrootnode(serverDefinitions()), path);
    if (definition == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "can't find descendant '%s' from definition file.", path);
    }
    return definition;
}

/* ------------------------------------------------------ complex builder */

/* The code of a value code name in the library's value category, read from
 * "/Definitions/ParameterValues/ * /<name>"; false after logging. */
bool bindingValueCode(c_Digitizer_t* dig, const char* valueName, double* code) {
    // The '*' lets the value name sit under any category of ParameterValues, and the first match
    // is taken.
    char query[kQuerySize];
    xmlNodePtr valueNode = nullptr;
    if (c_xml_snprintf(query, sizeof query, "/Definitions/ParameterValues/*/%s", valueName) >= 0) {
        valueNode = c_xml_getfirstnodefromxpathquery(libraryDefinitions(), query);
    }
    if (valueNode == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't find value node with name '%s' (xpath query '%s').",
                      valueName, query);
        return false;
    }
    if (c_xml_getcodefromnodechild(valueNode, code) != 0) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't get code from parameter value node '%s'.", valueName);
        return false;
    }
    return true;
}

// Parameters that are not lists accept any code. A list parameter accepts only an exact match
// among its first count values, capped at C_PARAM_MAX_VALUES.
bool listAllows(const c_Parameter_t* utilParam, double code) {
    if (utilParam->type != C_PARAM_TYPE_LIST)
        return true;
    for (uint16_t i = 0; i < utilParam->count && i < C_PARAM_MAX_VALUES; ++i) {
        if (utilParam->values[i].value == code)
            return true;
    }
    return false;
}

/* Appends element to *list, creating the list on first use; false after
 * logging. */
bool appendToList(c_Digitizer_t* dig, List_t** list, void* element, const char* outOfMemoryText) {
    // Creates the list on first use. A failure of List_add is logged by List_add itself, so only
    // the creation failure is logged here with the caller's text.
    if (*list == nullptr) {
        *list = List_create();
        if (*list == nullptr) {
            SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "%s", outOfMemoryText);
            return false;
        }
    }
    return List_add(element, *list) == 0;
}

/* One "utilparam" child of a "Value": a binding appended to *bindings. */
bool addBinding(c_Digitizer_t* dig, xmlNodePtr child, SRVParameter_t* param, List_t** bindings) {
    // A utilparam child without codename or value fails the whole Value without a log line here.
    const char* libCodename = attribute(child, "codename");
    const char* valueName = attribute(child, "value");
    if (libCodename == nullptr || valueName == nullptr)
        return false;
    c_Parameter_t* utilParam = SRVParameter_FindUtilParam(dig, libCodename, param);
    if (utilParam == nullptr)
        return false;
    double code = 0.0;
    if (!bindingValueCode(dig, valueName, &code))
        return false;
    if (!listAllows(utilParam, code)) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "'%s' doesn't allow a value '%.2f'", utilParam->name, code);
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_WARNING, "Can't bind value '%.3f' to parameter '%s'", code,
                      libCodename);
        return false;
    }
    // The binding belongs to the list once it is appended; if the append fails it is freed here,
    // since no list holds it.
    SRVParamBinding_t* binding = (SRVParamBinding_t*)c_calloc(1, sizeof(SRVParamBinding_t));
    if (binding == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "Can't allocate memory for parameter binding of parameter '%s' to value '%.2f'.", libCodename,
                      code);
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_WARNING, "Can't bind value '%.3f' to parameter '%s'", code,
                      libCodename);
        return false;
    }
    binding->utilParam = utilParam;
    binding->value = code;
    if (!appendToList(dig, bindings, binding, "Can't allocate a list of values. Out of memory")) {
        c_free(binding);
        return false;
    }
    return true;
}

/* One "Value" element: a new value with its bindings, or NULL. */
SRVParamValue_t* buildValue(c_Digitizer_t* dig, xmlNodePtr valueElement, const char* category, SRVParameter_t* param) {
    // "NULL" stands in for a missing codename in the logs, and is also the name looked up for the
    // value's own code below.
    const char* valueName = attribute(valueElement, "codename");
    if (valueName == nullptr)
        valueName = "NULL";
    // A Value needs at least one utilparam child; without one it is refused.
    xmlNodePtr child = c_xml_getfirstchildrenelementfromname(valueElement, "utilparam");
    if (child == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "Invalid binded parameters list created. This probably means that value '%s' of parameter "
                      "'%s' specifies invalid internal values.",
                      valueName, param->codename);
        return nullptr;
    }
    List_t* bindings = nullptr;
    // One failing binding discards the whole Value, along with the bindings already built for it.
    for (; child != nullptr; child = c_xml_getnextsiblingelementfromname(child, "utilparam")) {
        if (!addBinding(dig, child, param, &bindings)) {
            freeBindingList(&bindings);
            return nullptr;
        }
    }
    char section[kQuerySize];
    // The value's own code, the one a client sets, comes from
    // ParameterValues/<category>/<valueName> in the library definitions.
    if (c_xml_snprintf(section, sizeof section, "ParameterValues/%s", category) < 0) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't create query to fetch value '%s' of parameter '%s'",
                      valueName, param->codename);
        freeBindingList(&bindings);
        return nullptr;
    }
    double code = 0.0;
    if (c_xml_getcodefromcodename(libraryDefinitions(), section, valueName, &code) != 0) {
        freeBindingList(&bindings);
        return nullptr;
    }
    SRVParamValue_t* value = (SRVParamValue_t*)c_calloc(1, sizeof(SRVParamValue_t));
    if (value == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't allocate memory for parameter value.");
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't create value '%s' for server parameter '%s'.",
                      valueName, param->codename);
        freeBindingList(&bindings);
        return nullptr;
    }
    // The value takes ownership of the binding list.
    value->utilParamValueBindings = bindings;
    value->code = code;
    return value;
}

/* ------------------------------------------------------ simple get and set */

int getSimple(c_Digitizer_t* dig, SRVParameter_t* param, double* value) {
    // A missing library parameter is reported as DPPL_ERR_NULL_ARGUMENT in the log; every failure
    // returns -1.
    int status = param->utilParam != nullptr ? c_pget(dig, param->utilParam, value) : DPPL_ERR_NULL_ARGUMENT;
    if (status != 0) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't get simple parameter '%s' (c_pget() error %i)",
                      param->name, status);
        return -1;
    }
    return 0;
}

// Returns -1 on failure and leaves param->value as it was.
int setSimple(c_Digitizer_t* dig, SRVParameter_t* param, double value) {
    int status = param->utilParam != nullptr ? c_pset(dig, param->utilParam, value) : DPPL_ERR_NULL_ARGUMENT;
    if (status != 0) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "Can't set simple parameter '%s' to value '%.3f' (c_pset() error %i)", param->name, value,
                      status);
        return -1;
    }
    /* The library's set path reads the value back: keep what the board took
     * (clamped, rounded or refused), not what was asked for. */
    param->value = param->utilParam->value;
    return 0;
}

// Looks up the Value whose code equals the requested one exactly, then sets each of its bindings
// in list order. The first c_pset that fails returns -2 while the earlier bindings are already on
// the board: with bindings A=1 then B=2, a failing B leaves A at 1 and param->value unchanged.
int setComplex(c_Digitizer_t* dig, SRVParameter_t* param, double value) {
    if (param->paramValueList == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR,
                "List_t 'paramValueList' cannot be NULL. Can't create parameter from it.");
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't find value '%.3f' in parameter values list.", value);
        return -1;
    }
    const SRVParamValue_t* chosen = nullptr;
    // The walk starts from ->first, which points at the header node that holds the first value.
    for (List_t* node = param->paramValueList->first; node != nullptr; node = node->next) {
        const SRVParamValue_t* candidate = (const SRVParamValue_t*)node->data;
        if (candidate != nullptr && candidate->code == value) {
            chosen = candidate;
            break;
        }
    }
    if (chosen == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't find value '%.3f' in parameter values list.", value);
        return -1;
    }
    List_t* bindings = chosen->utilParamValueBindings;
    for (List_t* node = bindings != nullptr ? bindings->first : nullptr; node != nullptr; node = node->next) {
        const SRVParamBinding_t* binding = (const SRVParamBinding_t*)node->data;
        int status = c_pset(dig, binding->utilParam, binding->value);
        if (status != 0) {
            SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                          "Can't set utils parameter '%s' to value '%.3f' (c_pset() error %i), which is required "
                          "to set value '%.3f' of server parameter '%s'.",
                          binding->utilParam->codename, binding->value, status, value, param->name);
            return -2;
        }
    }
    // Updated only after every binding was set, so GetValue reports the last value fully applied.
    param->value = value;
    return 0;
}

} // namespace

/* ------------------------------------------------------------------ lists */

List_t* List_create(void) {
    // The header is zeroed; a NULL first marks an empty list.
    List_t* list = (List_t*)c_calloc(1, sizeof(List_t));
    if (list == nullptr)
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "Can' allocate memory for List_t.");
    return list;
}

// The header doubles as the first node. Every node keeps pointers to the first and last node, so
// each append rewrites last in every node. Returns -1 for a NULL element, -2 for a NULL list and
// -3 when a node can't be allocated.
int List_add(void* element, List_t* list) {
    if (element == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "List_t doesn' allow to add NULL elements.");
        return -1;
    }
    if (list == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "List_t cannot be NULL. Can't add value to it.");
        return -2;
    }
    // The first element is stored in the header itself, which then points to itself as first and
    // last.
    if (list->first == nullptr) {
        list->data = element;
        list->next = nullptr;
        list->prev = nullptr;
        list->first = list;
        list->last = list;
        return 0;
    }
    List_t* node = (List_t*)c_calloc(1, sizeof(List_t));
    if (node == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "Can' allocate memory for List_t.");
        return -3;
    }
    // Reached through first, so the append works even when list is not the header.
    List_t* oldLast = list->first->last;
    node->data = element;
    node->first = list->first;
    node->prev = oldLast;
    oldLast->next = node;
    // Rewrites last in every node from the first onward, costing one pass over the list per
    // append.
    List_setLast(list->first, node);
    return 0;
}

// Frees every node, the header included, but not the data, which callers free first. *list is left
// NULL.
void List_free(List_t** list) {
    if (list == nullptr || *list == nullptr)
        return;
    // A header that never received an element has first NULL and is freed alone.
    List_t* node = (*list)->first != nullptr ? (*list)->first : *list;
    while (node != nullptr) {
        List_t* next = node->next;
        c_free(node);
        node = next;
    }
    *list = nullptr;
}

// Walks from the given node to the end along next, writing the last pointer of each node.
void List_setLast(List_t* list, List_t* node) {
    for (List_t* each = list; each != nullptr; each = each->next)
        each->last = node;
}

/* ------------------------------------------------------ server parameters */

int32_t SRVParameter_GetType(const SRVParameter_t* param) {
    // A NULL parameter reads as SRV_PARAM_TYPE_UNDEFINED.
    return param != nullptr ? param->type : SRV_PARAM_TYPE_UNDEFINED;
}

// The index vector must hold level+1 entries. The definition's attributes are applied before the
// node's, so the node overrides code, name and utilparam. Returns NULL after a log line on any
// failure, with whatever was partly built freed.
SRVParameter_t* SRVParameter_Create(c_Digitizer_t* dig, xmlNodePtr node, const uint32_t* indexVector, int32_t level) {
    const char* nodeCodename = node != nullptr ? attribute(node, "codename") : nullptr;
    if (nodeCodename == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "node %s misses codename specification.",
                      node != nullptr ? (const char*)node->name : "NULL");
        return nullptr;
    }
    /* The owner's index goes into slot `level` of a four-slot vector. */
    if (level < 0 || level >= SRV_PARAM_INDEX_SLOTS) {
        // Checked before the index copy below, which reads and writes slots 0..level.
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Invalid index level %i for server parameter '%s'.", level,
                      nodeCodename);
        return nullptr;
    }
    xmlNodePtr definition = findServerDefinition(dig, node, nodeCodename);
    if (definition == nullptr)
        return nullptr;

    SRVParameter_t* param = newParameter();
    if (param == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "Can't allocate a server parameter. Out of memory.");
        return nullptr;
    }
    // The codename kept is the definition element's name, which the lookup matched against the
    // node's codename attribute.
    const char* definitionName = (const char*)definition->name;
    if (std::strlen(definitionName) > kTextMax) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_WARNING,
                      "parameter codename '%s' too long. will be cropped to the first %zu characters (possible "
                      "errors).",
                      definitionName, kTextMax);
    }
    copyText(param->codename, definitionName);
    // A NULL vector leaves every slot at SRV_PARAM_NO_INDEX, including the owner's slot.
    if (indexVector != nullptr) {
        for (int32_t slot = 0; slot <= level; ++slot)
            param->index[slot] = indexVector[slot];
    }
    param->level = level;

    Seen seen;
    // The node's attributes are not walked when the definition's walk failed.
    bool built = walkAttributes(dig, definition, param, &seen) && walkAttributes(dig, node, param, &seen);
    if (built) {
        // Only the first missing attribute is reported, checked in the order code, name,
        // utilparam.
        const char* missing = !seen.code ? "code" : !seen.name ? "name" : !seen.utilparam ? "utilparam" : nullptr;
        if (missing != nullptr) {
            SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "node '%s' misses mandatory attribute %s.", nodeCodename,
                          missing);
            built = false;
        }
    }
    // A built parameter has exactly one of the two: a library parameter for the simple and
    // server-only kinds, or a value list for the complex kind. Both or neither is refused.
    if (built && (param->utilParam == nullptr) == (param->paramValueList == nullptr)) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Unexpected error creating parameter '%s'.", nodeCodename);
        built = false;
    }
    if (!built) {
        // Frees whatever kind was partly built, together with the record.
        SRVParameter_Free(param);
        return nullptr;
    }
    return param;
}

// Builds the value list from the element's Value children and sets the default on the board. The
// default is the Value whose codename equals "defval", or the first Value: with values A, B, C and
// defval "B" the default is B's code. Each step returns its own negative code.
int SRVParameter_CreateComplex(c_Digitizer_t* dig, xmlNodePtr element, SRVParameter_t* param) {
    const char* codename = attribute(element, "codename");
    if (codename == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Server parameter doesn't specify a codename.");
        return -1;
    }
    const char* category = attribute(element, "category");
    if (category == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Server parameter doesn't specify a category.");
        return -2;
    }
    const char* defaultName = attribute(element, "defval");
    if (defaultName == nullptr)
        defaultName = "UNDEFINED_DEFAULT_VALUE";

    xmlNodePtr root = c_xml_getrootnode(libraryDefinitions());
    if (root == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't get definition document root node. Unknown error.");
        return -3;
    }
    char section[kQuerySize];
    xmlNodePtr categoryNode = nullptr;
    if (c_xml_snprintf(section, sizeof section, "ParameterValues/%s", category) >= 0) {
        categoryNode = c_xml_getfirstdescendantelementfromname(root, section);
    }
    if (categoryNode == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't find category with name '%s' (xpath query '%s').",
                      category, section);
        return -4;
    }
    double categoryCode = 0.0;
    if (c_xml_getcodefromnode(categoryNode, &categoryCode) != 0)
        return -5;
    // The value goes through int32_t before uint32_t, so a negative code wraps: -1 becomes
    // 0xFFFFFFFF.
    param->valueCategory = (uint32_t)(int32_t)categoryCode;
    // A complex parameter has no library parameter, which the one-of-two check in
    // SRVParameter_Create relies on.
    param->utilParam = nullptr;

    xmlNodePtr valueElement = c_xml_getfirstchildrenelementfromname(element, "Value");
    if (valueElement == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "Invalid parameter values list created. This probably means that parameter '%s' specifies "
                      "invalid values.",
                      param->codename);
        return -6;
    }
    List_t* values = nullptr;
    double defaultCode = 0.0;
    bool first = true;
    // Values are appended in document order, which is also the order setComplex searches them.
    for (; valueElement != nullptr; valueElement = c_xml_getnextsiblingelementfromname(valueElement, "Value")) {
        SRVParamValue_t* value = buildValue(dig, valueElement, category, param);
        if (value == nullptr) {
            freeValueList(&values);
            return -7;
        }
        const char* valueName = attribute(valueElement, "codename");
        // The first Value is the fallback default. A later match of defval overwrites it, so with
        // repeated codenames the last match wins.
        if (first || (valueName != nullptr && std::strcmp(valueName, defaultName) == 0))
            defaultCode = value->code;
        first = false;
        // The value is not yet in the list, so it is freed on its own before the list.
        if (!appendToList(dig, &values, value, "can't create 'srvParamValueList'. Out of memory")) {
            freeParamValue(value);
            freeValueList(&values);
            return -8;
        }
    }

    /* Creating a complex parameter writes its default into the board. */
    param->value = defaultCode;
    param->paramValueList = values;
    param->type = SRV_PARAM_TYPE_COMPLEX;
    // On failure the list stays attached to param, so SRVParameter_Free releases it along with the
    // parameter.
    int status = SRVParameter_SetValue(dig, param, defaultCode);
    if (status != 0) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Parameter set to value %.3f failed with error %i.",
                      defaultCode, status);
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_WARNING, "Can't set parameter '%s' to value '%.3f'.",
                      param->codename, defaultCode);
        return -9;
    }
    return 0;
}

// Finds the library definition by codename under any Parameters category, reads its code with
// strtol in base 0, and picks the c_pfind variant from the name of the parent category. The index
// passed is the owner's index at the level SRV_Globals holds for the matching server category. An
// HV range needs both the HV channel index and the range index.
c_Parameter_t* SRVParameter_FindUtilParam(c_Digitizer_t* dig, const char* libCodename, const SRVParameter_t* param) {
    if (libCodename == nullptr || param == nullptr)
        return nullptr;
    char query[kQuerySize];
    xmlNodePtr definition = nullptr;
    if (c_xml_snprintf(query, sizeof query, "/Definitions/Parameters/*/%s", libCodename) >= 0) {
        definition = c_xml_getfirstnodefromxpathquery(libraryDefinitions(), query);
    }
    if (definition == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "can't find parameter '%s' in definitions file.",
                      libCodename);
        return nullptr;
    }
    if (definition->parent == nullptr || definition->parent->type != XML_ELEMENT_NODE) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "Invalid definition node for parameter '%s': no available parent.", libCodename);
        return nullptr;
    }
    const char* codeText = attribute(definition, "code");
    if (codeText == nullptr) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Parameter '%s' doesn't specify a 'code' attribute.",
                      libCodename);
        return nullptr;
    }
    char* end = nullptr;
    long code = std::strtol(codeText, &end, 0);
    if (end == codeText) {
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Can't parse code from string '%s' for parameter '%s'.",
                      codeText, libCodename);
        return nullptr;
    }

    /* The owner's index at the level of the matching server category: an
     * energy-spectrum parameter naming a channel parameter gets its channel. */
    auto indexAt = [param](int slot) -> int32_t {
        // A level that is unset or out of range (SRV_INVALID_LEVEL, or no global record) gives
        // SRV_PARAM_NO_INDEX.
        int32_t level = categoryLevel(slot);
        if (level < 0 || level >= SRV_PARAM_INDEX_SLOTS)
            return (int32_t)SRV_PARAM_NO_INDEX;
        return (int32_t)param->index[level];
    };
    const char* parentName = (const char*)definition->parent->name;
    int32_t libCode = (int32_t)code;
    switch (getParamCategoryFromName(parentName)) {
    case PARAM_CATEGORY_BOARD: return c_pfind(dig, libCode);
    case PARAM_CATEGORY_CHANNEL: return c_pfindc(dig, indexAt(SRV_LEVEL_CHANNEL), libCode);
    case PARAM_CATEGORY_LVDSGROUP: return c_pfindlg(dig, indexAt(SRV_LEVEL_LVDS_GROUP), libCode);
    case PARAM_CATEGORY_VIRTUALTRACE: return c_pfindvt(dig, indexAt(SRV_LEVEL_VIRTUAL_TRACE), libCode);
    case PARAM_CATEGORY_HVCHANNEL: return c_pfindhvc(dig, indexAt(SRV_LEVEL_HV_CHANNEL), libCode);
    case PARAM_CATEGORY_HVRANGE:
        return c_pfindhvr(dig, indexAt(SRV_LEVEL_HV_CHANNEL), indexAt(SRV_LEVEL_HV_RANGE), libCode);
    case PARAM_CATEGORY_MONOUT: return c_pfindmo(dig, indexAt(SRV_LEVEL_MON_OUT), libCode);
    default:
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR, "Parameter '%s' has unsupported parent '%s'.", libCodename,
                      parentName);
        return nullptr;
    }
}

// A complex parameter returns the cached value without touching the board. The simple and
// server-only kinds read the board through c_pget, which does not update param->value.
int SRVParameter_GetValue(c_Digitizer_t* dig, SRVParameter_t* param, double* value) {
    if (dig == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "'dig' cannot be NULL. Can't get parameter value.");
        return -1;
    }
    if (param == nullptr || value == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "SRVParameter_t 'param' cannot be NULL. Can't get parameter value.");
        return -2;
    }
    switch (param->type) {
    case SRV_PARAM_TYPE_COMPLEX: *value = param->value; return 0;
    case SRV_PARAM_TYPE_SERVER_ONLY:
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_DETAIL, "Get Server Parameter as a simple parameter.");
        return getSimple(dig, param, value);
    case SRV_PARAM_TYPE_SIMPLE: return getSimple(dig, param, value);
    default:
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "unsupported parameter type (simple / complex). Can't get parameter value.");
        return -3;
    }
}

// Dispatches on the kind: a complex parameter applies its bindings, the simple and server-only
// kinds go through c_pset. Returns -1 for a NULL digitizer, -2 for a NULL parameter and -3 for an
// undefined kind.
int SRVParameter_SetValue(c_Digitizer_t* dig, SRVParameter_t* param, double value) {
    if (dig == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "'dig' cannot be NULL. Can't set parameter value.");
        return -1;
    }
    if (param == nullptr) {
        SRV_LOG(SRVLog::Parameter, C_LOG_ERROR, "SRVParameter_t 'param' cannot be NULL. Can't set parameter value.");
        return -2;
    }
    switch (param->type) {
    case SRV_PARAM_TYPE_COMPLEX: return setComplex(dig, param, value);
    case SRV_PARAM_TYPE_SERVER_ONLY:
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_DETAIL, "Set Server Parameter as a simple parameter.");
        return setSimple(dig, param, value);
    case SRV_PARAM_TYPE_SIMPLE: return setSimple(dig, param, value);
    default:
        SRV_BOARD_LOG(SRVLog::Parameter, dig, C_LOG_ERROR,
                      "unsupported parameter type (simple / complex). Can't set parameter value.");
        return -3;
    }
}

// Uses the same ownership rule as releaseKind: only the server-only kind deletes its library
// parameter.
void SRVParameter_Free(SRVParameter_t* param) {
    if (param == nullptr)
        return;
    freeValueList(&param->paramValueList);
    if (param->type == SRV_PARAM_TYPE_SERVER_ONLY)
        c_pdelete(param->utilParam);
    param->utilParam = nullptr;
    c_free(param);
}
