/*
 * Tests a doubly linked list whose element values are single letters stored in the pointer itself.
 * Each test gets a fresh list from the fixture, and TearDown frees whatever list the fixture holds
 * at the end. Helpers append letters, find the first element holding a letter, and read the
 * letters head to tail while checking every prev link, every owner and the tail. The tests cover
 * adding at both ends, removing from the ends and from any position, moving an element to the
 * front, and initialising records held on the stack.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kl_list.h"

namespace {

// Values are letters stored in the pointer itself: freeing one would crash.
void *value_of(char letter) {
    // Going through uintptr_t turns the char into a pointer-sized integer; letter_of reverses it.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(letter));
}
char letter_of(const DLElem *e) {
    return static_cast<char>(reinterpret_cast<uintptr_t>(e->value));
}

class ListTest : public testing::Test {
  protected:
    // Tests that replace list must leave a live list here, since this frees it unconditionally.
    void TearDown() override { DLFreeList(list); }

    void add_tail(const std::string &letters) {
        for (char ch : letters) DLAddTail(list, DLNewElem(value_of(ch)));
    }

    DLElem *find(char letter) {
        for (DLElem *e = list->head; e != nullptr; e = e->next)
            if (letter_of(e) == letter) return e;
        return nullptr;
    }

    // Letters head to tail, after checking every link both ways and every owner.
    std::string contents() {
        std::string letters;
        DLElem *prev = nullptr;
        for (DLElem *e = list->head; e != nullptr; prev = e, e = e->next) {
            // EXPECT rather than ASSERT, so a broken link is reported and the walk still ends with
            // the letters.
            EXPECT_EQ(e->prev, prev);
            EXPECT_EQ(e->owner, list);
            letters += letter_of(e);
        }
        // After the loop prev is the last element, or null for an empty list, so the tail must
        // equal it.
        EXPECT_EQ(list->tail, prev);
        return letters;
    }

    static void expect_detached(const DLElem *e) {
        EXPECT_EQ(e->next, nullptr);
        EXPECT_EQ(e->prev, nullptr);
        EXPECT_EQ(e->owner, nullptr);
    }

    DLList *list = DLNewList();
};

TEST_F(ListTest, AddsAtBothEnds) {
    add_tail("bc");
    DLAddHead(list, DLNewElem(value_of('a')));
    EXPECT_EQ(contents(), "abc");
}

TEST_F(ListTest, RemovesFromBothEndsUntilEmpty) {
    // An empty list gives null at either end.
    EXPECT_EQ(DLRemHead(list), nullptr);
    EXPECT_EQ(DLRemTail(list), nullptr);
    add_tail("abc");
    DLElem *e = DLRemHead(list);
    EXPECT_EQ(letter_of(e), 'a');
    expect_detached(e);
    DLFreeElem(e);
    e = DLRemTail(list);
    EXPECT_EQ(letter_of(e), 'c');
    expect_detached(e);
    DLFreeElem(e);
    EXPECT_EQ(contents(), "b");
    DLFreeElem(DLRemTail(list));
    EXPECT_EQ(list->head, nullptr);
    EXPECT_EQ(list->tail, nullptr);
}

TEST_F(ListTest, RemoveUnlinksFromAnyPlace) {
    const struct {
        char letter;
        const char *left;
    } cases[] = {{'a', "bcd"}, {'c', "abd"}, {'d', "abc"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.letter);
        // Each case starts again from "abcd"; the cases remove the first, a middle and the last
        // element.
        DLFreeList(list);
        list = DLNewList();
        add_tail("abcd");
        DLElem *e = find(c.letter);
        DLRemove(e);
        expect_detached(e);
        DLFreeElem(e);
        EXPECT_EQ(contents(), c.left);
    }
}

TEST_F(ListTest, MoveToFront) {
    add_tail("abcd");
    // Moving the head keeps "abcd"; 'c' then goes first ("cabd"), and moving the old tail 'd'
    // makes 'b' the tail.
    DLMoveToFront(find('a'));
    EXPECT_EQ(contents(), "abcd");
    DLMoveToFront(find('c'));
    EXPECT_EQ(contents(), "cabd");
    DLMoveToFront(find('d'));
    EXPECT_EQ(contents(), "dcab");
}

TEST_F(ListTest, InitResetsRecordsHeldElsewhere) {
    DLList local;
    DLInitList(&local);
    DLElem elem;
    DLInitElem(&elem, value_of('v'));
    EXPECT_EQ(letter_of(&elem), 'v');
    expect_detached(&elem);
    DLAddTail(&local, &elem);
    EXPECT_EQ(local.head, &elem);
    EXPECT_EQ(local.tail, &elem);
    // DLRemove gets only the element, yet it must still empty local's head and tail.
    DLRemove(&elem);
    EXPECT_EQ(local.head, nullptr);
    EXPECT_EQ(local.tail, nullptr);
}

}  // namespace
