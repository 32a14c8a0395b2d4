// Answers of reads, kept until the database next changes. Each answer is
// kept with the number of commits counted before its read began, and it
// stands only while that number is still the current one: a read that
// began before a commit may have seen either side of it, and is never
// answered again once the commit is counted. Bounded in answers and in the
// rows they hold together; the oldest go first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace cantorel {

template <typename Rows>
class ReadMemo {
public:
    ReadMemo(size_t most_answers, size_t most_rows) : most_answers_(most_answers), most_rows_(most_rows) {}

    // The answer kept for key, read after the commit counted as `commits`
    // and none since; null when there is none.
    std::shared_ptr<const Rows> Find(std::string_view key, uint64_t commits) const
    {
        std::lock_guard lock(mutex_);
        for (const Kept& k : kept_)
            if (k.commits == commits && k.key == key)
                return k.rows;
        return nullptr;
    }

    void Keep(std::string key, uint64_t commits, Rows rows)
    {
        const size_t n = rows.size();
        if (n > most_rows_ || most_answers_ == 0)
            return;
        auto kept = std::make_shared<const Rows>(std::move(rows));
        std::lock_guard lock(mutex_);
        // Answers of earlier counts can never be asked for again; one for
        // the same key is replaced.
        for (auto it = kept_.begin(); it != kept_.end();) {
            if (it->commits < commits || it->key == key) {
                rows_ -= it->rows->size();
                it = kept_.erase(it);
            } else {
                ++it;
            }
        }
        while (!kept_.empty() && (kept_.size() >= most_answers_ || rows_ + n > most_rows_)) {
            rows_ -= kept_.front().rows->size();
            kept_.pop_front();
        }
        kept_.push_back({std::move(key), commits, std::move(kept)});
        rows_ += n;
    }

private:
    struct Kept {
        std::string key;
        uint64_t commits;
        std::shared_ptr<const Rows> rows;
    };
    const size_t most_answers_;
    const size_t most_rows_;
    mutable std::mutex mutex_;
    std::deque<Kept> kept_;  // oldest first
    size_t rows_ = 0;
};

}  // namespace cantorel
