#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace valdoria::shell {

using ResourceId = std::uint32_t;

// Native objects the page refers to by id. Each table has its own lock; objects live until the
// page closes them or the table is emptied before the process ends.
class ResourceTable {
public:
    template <class T>
    ResourceId add(std::shared_ptr<T> object) {
        std::lock_guard lock(mutex_);
        const ResourceId rid = next_++;
        objects_.emplace(rid, std::move(object));
        return rid;
    }

    // The object under `rid` when it is a T; empty otherwise.
    template <class T>
    std::shared_ptr<T> get(ResourceId rid) const {
        std::lock_guard lock(mutex_);
        const auto it = objects_.find(rid);
        if (it == objects_.end()) return nullptr;
        const auto* object = std::any_cast<std::shared_ptr<T>>(&it->second);
        return object ? *object : nullptr;
    }

    bool close(ResourceId rid);
    void clear();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    ResourceId next_ = 1;  // 0 reads as "nothing" on the page
    std::unordered_map<ResourceId, std::any> objects_;
};

}  // namespace valdoria::shell
