#pragma once
// A locked FIFO of pointers. mini_list only holds the items; mini_list_ptr
// owns them and deletes whatever is still queued when it is cleared or
// destroyed. Any thread may push; the owner pops.
#include <cstdint>
#include <list>

#include "foundation/mini_mutex.h"

template <class T>
class mini_list {
public:
    mini_list() = default;
    // Virtual so that an owning list reached through its base still deletes
    // its items.
    virtual ~mini_list() = default;
    mini_list(const mini_list&) = delete;
    mini_list& operator=(const mini_list&) = delete;

    // Appends at the tail; returns 0.
    int Push(T item) {
        mini_lock lock(m_mutex);
        m_items.push_back(item);
        ++m_count;
        return 0;
    }

    // Takes the oldest item off the head; a null T when the list is empty.
    T Pop() {
        mini_lock lock(m_mutex);
        if (m_items.empty()) return T{};
        T item = m_items.front();
        m_items.pop_front();
        --m_count;
        return item;
    }

    int32_t Count() {
        mini_lock lock(m_mutex);
        return m_count;
    }

    // Empties the list without deleting the items.
    virtual void Clear() {
        mini_lock lock(m_mutex);
        m_items.clear();
        m_count = 0;
    }

protected:
    mini_mutex m_mutex;
    std::list<T> m_items;
    int32_t m_count = 0;
};

template <class T>
class mini_list_ptr : public mini_list<T> {
public:
    mini_list_ptr() = default;
    ~mini_list_ptr() override { DeleteAll(); }

    // Deletes every queued item, then empties the list.
    void Clear() override { DeleteAll(); }

private:
    void DeleteAll() {
        mini_lock lock(this->m_mutex);
        for (T item : this->m_items) delete item;
        this->m_items.clear();
        this->m_count = 0;
    }
};
