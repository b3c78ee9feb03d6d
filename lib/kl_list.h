// Base: the doubly linked list of untyped values (dllist). It owns its
// element records, never the values, and calls nothing of the library.
#ifndef KL_LIST_H
#define KL_LIST_H

struct DLList;

struct DLElem {
    DLElem *next;
    DLElem *prev;
    void *value;
    DLList *owner;
};

struct DLList {
    DLElem *head;
    DLElem *tail;
};

// The constructors end the process with a message when memory runs out.
DLList *DLNewList();
void DLInitList(DLList *list);
void DLFreeList(DLList *list);
DLElem *DLNewElem(void *value);
void DLInitElem(DLElem *elem, void *value);
void DLFreeElem(DLElem *elem);
void DLRemove(DLElem *elem);
void DLAddHead(DLList *list, DLElem *elem);
void DLAddTail(DLList *list, DLElem *elem);
DLElem *DLRemHead(DLList *list);
DLElem *DLRemTail(DLList *list);
void DLMoveToFront(DLElem *elem);

#endif  // KL_LIST_H
