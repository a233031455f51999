#pragma once

#include <QHash>

#include <list>
#include <optional>

// Keeps the order in which keys were last used and, once more than `limit` keys are held, names
// the least recently used one: its owner then drops that key's entry from its own container. A
// small companion to a QHash or std::map cache, so bounding the cache changes only where entries
// are stored and forgotten. Not thread-safe.
template <typename Key>
class RecencyBound {
public:
    explicit RecencyBound(int limit) : _limit(limit > 0 ? limit : 1) {}

    // Marks `key` as just used; the key to drop when this took the count over the limit.
    std::optional<Key> touch(const Key &key) {
        if (auto found = _where.find(key); found != _where.end()) {
            _order.splice(_order.begin(), _order, found.value());
            return std::nullopt;
        }
        _order.push_front(key);
        _where.insert(key, _order.begin());
        if (int(_order.size()) <= _limit)
            return std::nullopt;
        Key oldest = _order.back();
        _where.remove(oldest);
        _order.pop_back();
        return oldest;
    }

    void forget(const Key &key) {
        if (auto found = _where.find(key); found != _where.end()) {
            _order.erase(found.value());
            _where.erase(found);
        }
    }

    // Forgets every key `matches` accepts.
    template <typename Predicate>
    void forget_if(Predicate matches) {
        for (auto it = _order.begin(); it != _order.end();) {
            if (matches(*it)) {
                _where.remove(*it);
                it = _order.erase(it);
            } else {
                ++it;
            }
        }
    }

    int size() const { return int(_order.size()); }
    int limit() const { return _limit; }

private:
    int _limit;
    std::list<Key> _order;  // most recently used first
    QHash<Key, typename std::list<Key>::iterator> _where;
};
