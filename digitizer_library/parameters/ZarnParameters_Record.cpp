/*
 * ZarnParameters_Record: one parameter record: its creation with the record's
 * defaults, its build from a definition element and a board element (the
 * attribute walk, then the range or list part), and the look-ups that pair a
 * board element with its definition and with an instance index.
 *
 * Building (c_pfromnode, c_pcfromdoc, GENERIC_LoadParameters) reads XML; the
 * set and get paths (ZarnParameters_Values) never do: they work on the built
 * records only, allocate nothing and find parameters by one bounds check and
 * one array index.
 */
#include <stdio.h>

#include "DravikLog.h"
#include "ZarnParametersBuild.h"

using namespace parambuild;

namespace {

// Lets each failure path free the half-built record and return NULL in one statement.
c_Parameter_t* buildFailed(c_Parameter_t* param) {
    c_pdelete(param);
    return NULL;
}

/* The codename attribute of a board file's parameter node, or NULL after
 * logging the node that lacks it. */
const char* codeNameOf(xmlNodePtr boardNode) {
    const char* codeName = c_xml_getattributevalue(boardNode, "codename", 0);
    if (codeName == NULL)
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "node %s misses codename specification.",
                   elementName(boardNode));
    return codeName;
}

} // namespace

extern "C" {

c_Parameter_t* c_pnew(void* owner) {
    // calloc zeroes every field, so the lines below set only the defaults that differ from zero.
    // code and listCategory are -1 until an attribute sets them.
    c_Parameter_t* param = (c_Parameter_t*)c_calloc(1, sizeof(c_Parameter_t));
    if (param == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter allocation error.");
        return NULL;
    }
    param->mask = C_PARAM_FULL_MASK;
    param->hvon = 1;
    param->gen1hidden = -1;
    param->accesstype = c_getAccessTypeCode("READWRITE");
    param->uom = c_getUomCode("UOM_ADIM");
    param->code = -1;
    param->listCategory = -1;
    param->owner = owner;
    return param;
}

// Only the record itself is freed; nothing it points to is released here.
void c_pdelete(c_Parameter_t* param) { c_free(param); }

c_Parameter_t* c_pfromnode(void* owner, xmlNodePtr boardNode, xmlNodePtr defNode, uint32_t index) {
    if (boardNode == NULL || defNode == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'%s' cannot be NULL to build a parameter.",
                   boardNode == NULL ? "boardNode" : "defNode");
        return NULL;
    }
    // The board element must have a codename before anything is allocated.
    const char* codeName = codeNameOf(boardNode);
    if (codeName == NULL)
        return NULL;
    c_Parameter_t* p = c_pnew(owner);
    if (p == NULL)
        return NULL;
    if (copyText(p->codename, codeName))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING,
                   "parameter codename '%s' too long. will be cropped to the first %zu characters (possible errors).",
                   codeName, kTextMax);
    // Only the low 8 bits are kept in the record, so index 300 is stored as 44. The full index
    // stays in state.index for the attribute walk.
    p->index = (uint8_t)(index & 0xFF);

    BuildState state;
    state.param = p;
    state.definitions = c_getLibraryDefinitions();
    state.index = index;
    // The definition's attributes are applied first and the board element's last. A failure in
    // either frees the record.
    if (!applyAttributes(state, defNode) || !applyAttributes(state, boardNode))
        return buildFailed(p);

    // Mandatory attributes are checked over both elements together, so each may come from either
    // one. Only the first missing one is named.
    const char* missing = !state.hasType      ? "type"
                          : !state.hasCode    ? "code"
                          : !state.hasName    ? "name"
                          : !state.hasAddress ? "regaddr"
                                              : NULL;
    if (missing != NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Parameter '%s' misses mandatory attribute '%s'.", p->codename,
                   missing);
        return buildFailed(p);
    }

    p->valtoreg = state.valtoreg;
    p->regtoval = state.regtoval;
    // List parameters without their own conversion functions get the generic list ones. Range
    // parameters keep whatever the attributes gave, possibly NULL.
    if (p->type == C_PARAM_TYPE_LIST) {
        if (p->valtoreg == NULL)
            p->valtoreg = GENERIC_ListValToReg;
        if (p->regtoval == NULL)
            p->regtoval = GENERIC_ListRegToVal;
    }

    if (p->type == C_PARAM_TYPE_RANGE) {
        if (!buildRange(p, boardNode, state.definitions))
            return buildFailed(p);
    } else if (p->type == C_PARAM_TYPE_LIST) {
        if (!buildList(p, boardNode, state.definitions))
            return buildFailed(p);
    } else {
        /* The board element's type, when it has one, is the one applied. */
        const char* typeText = c_xml_getattributevalue(boardNode, "type", 0);
        if (typeText == NULL)
            typeText = c_xml_getattributevalue(defNode, "type", 0);
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "parameter '%s' specifies an invalid parameter type '%s'.",
                   p->codename, typeText != NULL ? typeText : "");
        return buildFailed(p);
    }

    // Only a warning; the parameter is still returned.
    if (p->acqon == 1 && p->accesstype == readOnlyCode())
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING,
                   "parameter %s specifies acqon='TRUE' in a read only parameter.", p->codename);
    return p;
}

// Builds a bare record from a definition element alone. The codename is the element name, only the
// code and name attributes are applied, and no range or list part is built.
c_Parameter_t* c_pfromDefnode(void* owner, xmlNodePtr defNode, uint32_t index) {
    if (defNode == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'defNode' cannot be NULL to build a parameter.");
        return NULL;
    }
    c_Parameter_t* p = c_pnew(owner);
    if (p == NULL)
        return NULL;
    if (copyText(p->codename, elementName(defNode)))
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_WARNING,
                   "parameter name '%s' too long. will be cropped to the first %zu characters (possible errors).",
                   elementName(defNode), kTextMax);
    p->index = (uint8_t)(index & 0xFF);

    BuildState state;
    state.param = p;
    state.definitions = c_getLibraryDefinitions();
    state.index = index;
    for (xmlAttrPtr attribute = defNode->properties; attribute != NULL; attribute = attribute->next) {
        const char* name = (const char*)attribute->name;
        if (strcmp(name, "code") != 0 && strcmp(name, "name") != 0)
            continue;
        if (!applyAttribute(state, name, attributeText(attribute)))
            return buildFailed(p);
    }
    return p;
}

xmlNodePtr c_findDefinitionsNodeFromBoardNodeExtended(xmlNodePtr boardNode, xmlDocPtr document, const char* prefix) {
    if (boardNode == NULL || document == NULL || prefix == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'%s' cannot be NULL to find a parameter definition.",
                   boardNode == NULL ? "boardNode" : (document == NULL ? "document" : "prefix"));
        return NULL;
    }
    const char* codeName = codeNameOf(boardNode);
    if (codeName == NULL)
        return NULL;
    // The category is the name of the board node's parent element, so the path is
    // prefix/category/codename. For example, prefix "Parameters", parent "Channel" and codename
    // "X" give "Parameters/Channel/X".
    const char* category = elementName(boardNode->parent);
    // The extra 3 covers the two slashes and the terminator.
    size_t size = strlen(prefix) + strlen(category) + strlen(codeName) + 3;
    char* path = (char*)c_malloc(size);
    if (path == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "can't alloc string of %zu characters. Out of memory.", size);
        return NULL;
    }
    snprintf(path, size, "%s/%s/%s", prefix, category, codeName);
    xmlNodePtr root = c_xml_getrootnode(document);
    xmlNodePtr found = root != NULL ? c_xml_getfirstdescendantelementfromname(root, path) : NULL;
    if (found == NULL)
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "can't find descendent '%s' from definition file.", path);
    c_free(path);
    return found;
}

xmlNodePtr c_findDefinitionsNodeFromBoardNode(xmlNodePtr boardNode) {
    return c_findDefinitionsNodeFromBoardNodeExtended(boardNode, c_getLibraryDefinitions(), "Parameters");
}

// A missing idxmask, or one whose expression fails to evaluate, counts as supported for every
// index.
bool c_pcheckidxmask(xmlNodePtr boardNode, uint32_t index) {
    const char* expression = boardNode != NULL ? c_xml_getattributevalue(boardNode, "idxmask", 0) : NULL;
    if (expression == NULL)
        return true;
    int64_t value = 0;
    if (c_ee_modifyAndEvaluateExpression(expression, index, &value) != 0) {
        const char* name = c_xml_getattributevalue(boardNode, "name", 0);
        DRAVIK_LOG(
            DravikLog::Parameters, C_LOG_WARNING,
            "Invalid or malformed expression '%s' for parameter '%s'. Assume parameter supported for index %i, but "
            "this may lead to problems.",
            expression, name != NULL ? name : "UNKNOWN", (int)index);
        return true;
    }
    // Bit index%32 of the result decides support. A result of 5 (binary 101) supports index 2 but
    // not index 1, and index 33 tests bit 1.
    return (((uint32_t)value >> (index % 32)) & 1u) != 0;
}

} // extern "C"
