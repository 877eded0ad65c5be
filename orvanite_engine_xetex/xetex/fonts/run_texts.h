/* A table of short texts of one run, keyed by font number and text, for
 * work on a text that gives the same result every time in that font (the
 * shaping of a word, its mapping). A paragraph meets the same words over
 * and over, and in its hyphenating pass the same word pieces; the engine's
 * snapshots inherit the table, so a resumed copy works only on what is new
 * to it. Font numbers name other fonts in the next run, so the owner
 * forgets the table at the run's end. Only texts of up to `max_length`
 * units are kept, and a full table starts again empty, so its memory stays
 * bounded. */
#pragma once

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

template <class Value>
class run_texts {
public:
    static constexpr int32_t max_length = 32;
    static constexpr size_t max_entries = 32768;

    /* What the table holds for `text` in font f, or null (also for a text
     * too long to be kept). */
    Value *find(int32_t f, const uint16_t *text, int32_t len)
    {
        if (!table_ || len > max_length)
            return nullptr;
        key_buffer key;
        auto it = table_->find(make_key(key, f, text, len));
        return it == table_->end() ? nullptr : &it->second;
    }

    /* Keeps `value` for `text` in font f and gives the kept value; a text
     * too long to be kept gives null, and `value` stays the caller's. */
    Value *put(int32_t f, const uint16_t *text, int32_t len, Value &value)
    {
        if (len > max_length)
            return nullptr;
        if (!table_) {
            table_ = std::make_unique<table>();
            table_->reserve(max_entries);
        } else if (table_->size() >= max_entries) {
            table_->clear();
        }
        key_buffer key;
        return &table_->insert_or_assign(std::u16string(make_key(key, f, text, len)), std::move(value)).first->second;
    }

    void forget() { table_.reset(); }

private:
    struct hash {
        using is_transparent = void;
        size_t operator()(std::u16string_view k) const { return std::hash<std::u16string_view>()(k); }
    };
    using table = std::unordered_map<std::u16string, Value, hash, std::equal_to<>>;
    using key_buffer = char16_t[1 + max_length];

    /* Font numbers stay below 65,536 (font_max), so one unit holds one. */
    static std::u16string_view make_key(key_buffer &key, int32_t f, const uint16_t *text, int32_t len)
    {
        key[0] = (char16_t) f;
        memcpy(key + 1, text, (size_t) len * sizeof(uint16_t));
        return std::u16string_view(key, 1 + (size_t) len);
    }

    std::unique_ptr<table> table_;
};
