/*
 * Removes objects from the table so that their destructors run without the table's lock held.
 * close and clear move the stored values into locals, and those locals are destroyed only after
 * the lock is released.
 */
#include "shell/resources.hpp"

namespace valdoria::shell {

bool ResourceTable::close(ResourceId rid) {
    std::any released;  // destroyed after the lock is let go
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(rid);
    if (it == objects_.end()) return false;
    released = std::move(it->second);
    objects_.erase(it);
    return true;
}

void ResourceTable::clear() {
    std::unordered_map<ResourceId, std::any> released;
    {
        std::lock_guard lock(mutex_);
        released.swap(objects_);
    }
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
}

}  // namespace valdoria::shell
