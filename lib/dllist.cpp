// Doubly linked list of untyped values. The list owns its element records,
// never the values.
#include "kl_list.h"

#include <cstdio>
#include <cstdlib>

namespace {

// The list's callers have no way to report a failure, so running out of
// memory here ends the process.
[[noreturn]] void out_of_memory(const char *where) {
    fprintf(stderr, "memory exhausted in %s\n", where);
    exit(1);
}

}  // namespace

// Allocated with malloc, so only DLFreeList, which calls free, may release it; the list starts
// empty.
DLList *DLNewList() {
    auto *list = static_cast<DLList *>(malloc(sizeof(DLList)));
    if (list == nullptr) out_of_memory("DLNewList");
    DLInitList(list);
    return list;
}

void DLInitList(DLList *list) {
    list->head = nullptr;
    list->tail = nullptr;
}

// Unlinks and frees each element record from the head until DLRemHead returns NULL; the values
// they point to are left to the caller.
void DLFreeList(DLList *list) {
    while (DLElem *elem = DLRemHead(list)) DLFreeElem(elem);
    free(list);
}

DLElem *DLNewElem(void *value) {
    auto *elem = static_cast<DLElem *>(malloc(sizeof(DLElem)));
    if (elem == nullptr) out_of_memory("DLNewElem");
    DLInitElem(elem, value);
    return elem;
}

void DLInitElem(DLElem *elem, void *value) {
    elem->next = nullptr;
    elem->prev = nullptr;
    elem->owner = nullptr;
    elem->value = value;
}

void DLFreeElem(DLElem *elem) {
    free(elem);
}

// The element must be in a list, because owner supplies the head or tail to move when elem is at
// an end. Clearing the links and owner lets the element be added to a list again.
void DLRemove(DLElem *elem) {
    DLList *list = elem->owner;
    if (elem->prev != nullptr)
        elem->prev->next = elem->next;
    else
        list->head = elem->next;
    if (elem->next != nullptr)
        elem->next->prev = elem->prev;
    else
        list->tail = elem->prev;
    elem->next = nullptr;
    elem->prev = nullptr;
    elem->owner = nullptr;
}

// The element must not be in another list, whose neighbours would keep pointing at it. On an empty
// list, elem becomes both head and tail.
void DLAddHead(DLList *list, DLElem *elem) {
    elem->owner = list;
    elem->prev = nullptr;
    elem->next = list->head;
    if (list->head != nullptr) list->head->prev = elem;
    list->head = elem;
    if (list->tail == nullptr) list->tail = elem;
}

void DLAddTail(DLList *list, DLElem *elem) {
    elem->owner = list;
    elem->next = nullptr;
    elem->prev = list->tail;
    if (list->tail != nullptr) list->tail->next = elem;
    list->tail = elem;
    if (list->head == nullptr) list->head = elem;
}

// Returns NULL and changes nothing when the list is empty.
DLElem *DLRemHead(DLList *list) {
    DLElem *elem = list->head;
    if (elem != nullptr) DLRemove(elem);
    return elem;
}

DLElem *DLRemTail(DLList *list) {
    DLElem *elem = list->tail;
    if (elem != nullptr) DLRemove(elem);
    return elem;
}

// An element already at the head needs no move; otherwise unlinking it before re-adding it keeps
// head and tail consistent.
void DLMoveToFront(DLElem *elem) {
    DLList *list = elem->owner;
    if (list->head == elem) return;
    DLRemove(elem);
    DLAddHead(list, elem);
}
