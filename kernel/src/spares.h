// A few freed records of one kind kept for the next ones, so that a
// statement taken in a loop (CALL, GOSUB, FOR) neither allocates nor frees
// a record each pass. Link is the record's own pointer that chains the
// kept ones; Max bounds how many are kept.
#pragma once

template <class T, T* T::*Link, int Max>
struct spare_list {
    T* head = nullptr;
    int count = 0;

    // A kept record as it was given back, or nullptr when none is kept.
    T* take()
    {
        T* r = head;
        if (r) {
            head = r->*Link;
            count--;
        }
        return r;
    }

    // Keeps r for the next take, or deletes it when enough are kept.
    void give(T* r)
    {
        if (count >= Max) {
            delete r;
            return;
        }
        r->*Link = head;
        head = r;
        count++;
    }
};
