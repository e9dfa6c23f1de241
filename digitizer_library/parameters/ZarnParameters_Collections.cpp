/*
 * ZarnParameters_Collections: parameter collections (one slot per code of a
 * category's code range), the category names, and the collection of one
 * category instance built from the board definition file.
 */
#include <limits.h>
#include <stdio.h>

#include "DravikLog.h"
#include "ZarnParametersBuild.h"
#include "ZarnParameters_Collections.h"

using namespace parambuild;

namespace {

// Each category number is its index here. getParamCategoryFromName returns the index of the exact,
// case-sensitive match, and getParamCategoryName maps an index back to its name.
const char* const kCategoryNames[PARAM_CATEGORY_COUNT] = {
    "BoardParameters",   "ChannelParameters", "LVDSGroupParameters", "VirtualTraceParameters", "HVChannelParameters",
    "HVRangeParameters", "MonOutParameters",  "GroupParameters",     "VGAParameters"};

// There is one slot per code, with both ends included, so the range [100:104] gives 5 slots. A
// collection from _pcnew with size 0 has lastCode = firstCode - 1 and so 0 slots.
int32_t slotCount(const c_ParamCollection_t* collection) { return collection->lastCode - collection->firstCode + 1; }

/* The "code" of the category's element picked by the XPath predicate. */
bool categoryBoundCode(const char* category, const char* predicate, int32_t* code) {
    char query[kQuerySize];
    // An element passes the predicate when no sibling's code makes "@code predicate sibling-code"
    // true. With "<" that keeps the greatest code and with ">" the smallest. For sibling codes 3,
    // 7, 5, "<" selects 7 and ">" selects 3.
    snprintf(query, sizeof query,
             "/Definitions/Parameters/%s/*[not(@code %s preceding-sibling::*/@code) and not(@code %s "
             "following-sibling::*/@code)]",
             category, predicate, predicate);
    xmlNodePtr node = c_xml_getfirstnodefromxpathquery(c_getLibraryDefinitions(), query);
    long long value = 0;
    // The code text is read as a C integer, so hexadecimal and octal codes are accepted. The value
    // is then narrowed to int32_t.
    if (node == NULL || !parseCInteger(c_xml_getattributevalue(node, "code", 0), &value))
        return false;
    *code = (int32_t)value;
    return true;
}

} // namespace

namespace parambuild {

/* Code range of a category in the library definitions; false after the
 * message. */
bool categoryCodeRange(const char* category, int32_t* firstCode, int32_t* lastCode) {
    // The greatest code is looked up first. When that fails, firstCode is left unwritten.
    if (!categoryBoundCode(category, "<", lastCode)) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't get %s with maximum code.", category);
        return false;
    }
    if (!categoryBoundCode(category, ">", firstCode)) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't get %s with minimum code.", category);
        return false;
    }
    return true;
}

/* The collection of one category instance for a known code range. */
c_ParamCollection_t* collectionFromDocument(void* owner, xmlDocPtr boardDocument, const char* category, uint32_t index,
                                            int32_t firstCode, int32_t lastCode) {
    // The width is computed in 64 bits so that extreme bounds cannot overflow. It must be between
    // 1 and INT32_MAX. [100:99] gives 0 and is refused, while [100:104] gives 5.
    if ((int64_t)lastCode - (int64_t)firstCode + 1 <= 0 || (int64_t)lastCode - (int64_t)firstCode + 1 > INT32_MAX) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Invalid code range [%i:%i] of %s.", firstCode, lastCode,
                   category);
        return NULL;
    }
    // Every slot starts empty.
    c_ParamCollection_t* collection = _pcnew(lastCode - firstCode + 1, firstCode);
    if (collection == NULL)
        return NULL;

    char query[kQuerySize];
    snprintf(query, sizeof query, "/BoardDef/%s/Parameter", category);
    c_xml_nodeset_t* nodes = c_xml_getnodeset(boardDocument, query);
    // A category with no Parameter element in the board document fails just as a failed query
    // does. The node set is freed before the empty collection is.
    if (nodes == NULL || nodes->count <= 0) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't get %s nodes.", category);
        c_xml_freenodeset(nodes);
        _pcfree(collection);
        return NULL;
    }

    xmlDocPtr definitions = c_getLibraryDefinitions();
    bool failed = false;
    for (int i = 0; i < nodes->count && !failed; ++i) {
        xmlNodePtr element = nodes->nodes[i];
        // With an instance index, board elements whose index mask leaves that index out are
        // skipped. C_PARAM_NO_INDEX takes every element.
        if (index != C_PARAM_NO_INDEX && !c_pcheckidxmask(element, index))
            continue;
        xmlNodePtr definition = c_findDefinitionsNodeFromBoardNodeExtended(element, definitions, "Parameters");
        // An element without a matching definition ends the whole build, and nothing is logged
        // here.
        if (definition == NULL) {
            failed = true;
            break;
        }
        c_Parameter_t* param = c_pfromnode(owner, element, definition, index);
        if (param == NULL) {
            const char* codeName = c_xml_getattributevalue(element, "codename", 0);
            DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Error at node %s",
                       codeName != NULL ? codeName : elementName(element));
            failed = true;
            break;
        }
        // _pcinsert refuses a code outside the range or one already taken. The first parameter
        // given a code keeps its slot, and the later one is deleted.
        if (_pcinsert(collection, param, param->code) != 0)
            c_pdelete(param); /* refused (duplicate or outside the range): the walk goes on */
    }
    c_xml_freenodeset(nodes);
    // Any failure after some inserts deletes every parameter already placed together with the
    // collection, so the caller gets either a whole collection or NULL.
    if (failed) {
        _pcfreeall(collection);
        return NULL;
    }
    return collection;
}

} // namespace parambuild

extern "C" {

c_ParamCollection_t* _pcnew(int32_t size, int32_t firstCode) {
    // The record is allocated before the size is checked, so each refusal below frees it again.
    c_ParamCollection_t* collection = (c_ParamCollection_t*)c_malloc(sizeof(c_ParamCollection_t));
    if (collection == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't allocate memory for a parameter collection.");
        return NULL;
    }
    // lastCode is worked out in 64 bits so that it can be range-checked. Size 5 at firstCode 100
    // gives 104, and size 0 gives 99.
    int64_t lastCode = (int64_t)firstCode + size - 1;
    if (size < 0 || lastCode > INT32_MAX || lastCode < INT32_MIN) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't allocate memory for a parameter collection of size %i.",
                   size);
        c_free(collection);
        return NULL;
    }
    /* A collection of no slot is empty and stays full: every insert is refused. */
    collection->items = (c_Parameter_t**)c_calloc((size_t)size, sizeof(c_Parameter_t*));
    if (collection->items == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Can't allocate memory for a parameter collection of size %i.",
                   size);
        c_free(collection);
        return NULL;
    }
    collection->count = 0;
    collection->firstCode = firstCode;
    collection->lastCode = (int32_t)lastCode;
    return collection;
}

int _pcinsert(c_ParamCollection_t* collection, c_Parameter_t* param, int32_t code) {
    if (collection == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'collection' cannot be NULL to insert a parameter in it.");
        return -2;
    }
    // Each refusal has its own negative result, from -2 to -6, and 0 means the parameter went in.
    // A full collection is refused before the parameter or its code is even looked at.
    if (collection->count >= slotCount(collection)) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'collection' is already full.");
        return -3;
    }
    if (param == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'param' cannot be NULL to insert it in a collection.");
        return -4;
    }
    if (!holdsCode(collection, code)) {
        DRAVIK_LOG(
            DravikLog::Parameters, C_LOG_ERROR,
            "Parameter code (%i) doesn't fit with collection code range [%i:%i]. Cannot insert it in the collection.",
            code, collection->firstCode, collection->lastCode);
        return -5;
    }
    // The slot is the code's offset from firstCode: code 102 in [100:104] lands in items[2].
    c_Parameter_t** slot = &collection->items[code - collection->firstCode];
    if (*slot != NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR,
                   "A parameter with code %i has already been specified in the given collection.", code);
        return -6;
    }
    *slot = param;
    ++collection->count;
    return 0;
}

// A NULL result means a missing collection, a code outside the range or an empty slot. The first
// two are logged only at detail level.
c_Parameter_t* _pretrieve(const c_ParamCollection_t* collection, int32_t code) {
    if (collection == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_DETAIL, "'collection' cannot be NULL. Can't retrieve parameter.");
        return NULL;
    }
    if (!holdsCode(collection, code)) {
        DRAVIK_LOG(
            DravikLog::Parameters, C_LOG_DETAIL,
            "Parameter code (%i) doesn't fit with collection code range [%i:%i]. Cannot retrieve it from collection.",
            code, collection->firstCode, collection->lastCode);
        return NULL;
    }
    return collection->items[code - collection->firstCode];
}

// Only the slot array and the record are released. The parameters held in the slots are not
// deleted, which suits a collection that has received no inserts.
void _pcfree(c_ParamCollection_t* collection) {
    if (collection == NULL)
        return;
    c_free(collection->items);
    c_free(collection);
}

void _pcfreeall(c_ParamCollection_t* collection) {
    if (collection == NULL)
        return;
    // c_pdelete is called on every slot, including empty ones, and then the storage is released.
    int32_t slots = slotCount(collection);
    for (int32_t i = 0; i < slots; ++i)
        c_pdelete(collection->items[i]);
    _pcfree(collection);
}

int32_t getParamCategoryFromName(const char* elementName) {
    if (elementName != NULL) {
        for (int32_t category = 0; category < PARAM_CATEGORY_COUNT; ++category) {
            if (strcmp(kCategoryNames[category], elementName) == 0)
                return category;
        }
    }
    // Both a NULL name and an unknown name give PARAM_CATEGORY_UNSUPPORTED after the message.
    DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "Unsupported parameter category '%s'.",
               elementName != NULL ? elementName : "(null)");
    return PARAM_CATEGORY_UNSUPPORTED;
}

const char* getParamCategoryName(int32_t category) {
    return (category >= 0 && category < PARAM_CATEGORY_COUNT) ? kCategoryNames[category] : NULL;
}

bool getParamCategoryCodeRange(int32_t category, int32_t* firstCode, int32_t* lastCode) {
    const char* name = getParamCategoryName(category);
    // A category number outside the table gives false with no message. Any other number takes the
    // range from the library definitions, as c_pcfromdoc does.
    return name != NULL && categoryCodeRange(name, firstCode, lastCode);
}

c_ParamCollection_t* c_pcfromdoc(void* owner, xmlDocPtr boardDocument, const char* categoryElementName,
                                 uint32_t index) {
    if (categoryElementName == NULL) {
        DRAVIK_LOG(DravikLog::Parameters, C_LOG_ERROR, "'paramCategory' cannot be NULL.");
        return NULL;
    }
    int32_t firstCode = 0, lastCode = 0;
    // The same category name selects the section in the library definitions that gives the code
    // range and the board document's section that gives the Parameter elements.
    if (!categoryCodeRange(categoryElementName, &firstCode, &lastCode))
        return NULL;
    return collectionFromDocument(owner, boardDocument, categoryElementName, index, firstCode, lastCode);
}

} // extern "C"
