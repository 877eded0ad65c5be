// The style's READ command: reads every database in .aux order, resolves
// cross-references (inheriting missing fields from the parent entry, keeping
// a parent that enough entries refer to), drops cites that cannot be used,
// and sets up the per-entry variables and the processing order.
#include "bibtex_internal.hpp"

#include <algorithm>

namespace orvanite::bibtex {

// Carries out READ in bst_read_command, which sets the style line aside, clears the field table,
// and then runs reading, cross-reference resolution and removal in that order. Field values lie in
// one flat array, where entry ci's row starts at ci * field_count and 0 means no value. Cites
// below old_cite_count were there before reading, and later ones were added by it. xref_counts
// changes meaning on the way: it holds reference counts, or saved keys when everything is cited,
// and finally the processing order.
static Status field_range_error(Bibtex &b) {
    write_logs(b, "field_info index is out of range");
    return this_cant_happen(b);
}

static Status read_databases(Bibtex &b) {
    BibData &d = b.bibs;
    GlobalBuffer &g = b.buffers;
    for (size_t i = 0; d.front < d.files.size(); ++i) {
        File &f = d.files[d.front];
        if (b.verbose) {
            write_logs(b, "Database file #");
            write_logs_u(b, i + 1);
            write_logs(b, ": ");
            BIB_TRY(print_bib_name(b, f.name));
        } else {
            write_log_file(b, "Database file #" + std::to_string(i + 1) + ": ");
            BIB_TRY(log_pr_bib_name(b, f.name));
        }
        // An empty line makes scanning start with fresh input instead of text left over from the
        // style or the previous database.
        g.line_end = 0;
        g.cursor = 0;
        HashPointer cur_macro = 0, field_loc = 0;
        while (!peekable_eof(b, d.files[d.front].input)) {
            BIB_TRY(get_bib_command_or_entry_and_process(b, cur_macro, field_loc));
            BIB_TRY(reading_bounds(b));
        }
        // A line that stopped the job ends its file early.
        if (b.halted) return Status::Fatal;
        int closed = peekable_close(b, d.files[d.front].input);
        ++d.front;
        if (closed != 0) {
            mark_fatal(b);
            return Status::Fatal;
        }
    }
    return Status::Ok;
}

static Status resolve_cross_references(Bibtex &b) {
    CiteInfo &c = b.cites;
    OtherData &o = b.other;
    HashData &h = b.hash;
    const size_t fc = o.field_count;

    // Copies missing fields down before the second pass clears links, so a child whose parent is
    // later dropped keeps what it inherited. With 5 fields, entry 2 fills an empty slot 13 from
    // slot 23 of entry 4. Unknown parents are left for the second pass to report.
    for (size_t ci = 0; ci < c.cite_count; ++ci) {
        StrNumber xref = o.field_info[ci * fc + o.crossref_field];
        if (xref == 0) continue;
        CiteLocs locs = find_cite_locs_for_this_cite_key(b, xref);
        if (!locs.found_lc) continue;
        HashPointer parent_loc = h.at(locs.loc_lc).lc_cite;
        size_t parent = h.at(parent_loc).cite;
        // The child's spelling is replaced by the parent's own key. The second pass looks the key
        // up as written and requires both lookups to agree, which a difference in case would
        // otherwise break.
        o.field_info[ci * fc + o.crossref_field] = c.keys[parent];
        // Starting after the predefined fields keeps crossref itself from being inherited.
        for (size_t f = o.predefined_field_count; f < fc; ++f)
            if (o.field_info[ci * fc + f] == 0) o.field_info[ci * fc + f] = o.field_info[parent * fc + f];
    }

    for (size_t ci = 0; ci < c.cite_count; ++ci) {
        StrNumber xref = o.field_info[ci * fc + o.crossref_field];
        if (xref == 0) continue;
        CiteLocs locs = find_cite_locs_for_this_cite_key(b, xref);
        if (locs.found_lc) {
            if (!locs.found_as_written || h.at(locs.loc_lc).lc_cite != locs.loc_as_written)
                return hash_cite_confusion(b);
            size_t parent = h.at(locs.loc_as_written).cite;
            if (c.entry_types[parent] != 0) {
                if (o.field_info[parent * fc + o.crossref_field] != 0) {
                    write_logs(b, "Warning--you've nested cross references");
                    BIB_TRY(bad_cross_reference_print(b, c.keys[ci], c.keys[parent]));
                    write_logs(b, ", which also refers to something\n");
                    mark_warning(b);
                }
                // Drops the link to a parent that was not cited itself and has too few children.
                // This test must match the one in remove_unusable_cites, or a kept link could name
                // a removed entry. At threshold 2, one child loses the link and two keep it. A
                // negative threshold is raised to 0, since the unsigned cast would make it huge.
                if (!b.cite_all && parent >= c.old_cite_count &&
                    c.xref_counts[parent] < size_t(std::max<int32_t>(b.crossref_threshold, 0)))
                    o.field_info[ci * fc + o.crossref_field] = 0;
            } else {
                BIB_TRY(nonexistent_cross_reference_error(b, c.keys[ci], xref));
                o.field_info[ci * fc + o.crossref_field] = 0;
            }
        } else {
            if (locs.found_as_written) return hash_cite_confusion(b);
            BIB_TRY(nonexistent_cross_reference_error(b, c.keys[ci], xref));
            o.field_info[ci * fc + o.crossref_field] = 0;
        }
    }
    return Status::Ok;
}

static Status remove_unusable_cites(Bibtex &b) {
    CiteInfo &c = b.cites;
    OtherData &o = b.other;
    HashData &h = b.hash;
    const size_t fc = o.field_count;
    size_t w = 0;
    for (size_t ci = 0; ci < c.cite_count; ++ci) {
        if (c.entry_types[ci] == 0) {
            BIB_TRY(print_missing_entry(b, c.keys[ci]));
            continue;
        }
        if (!b.cite_all && ci >= c.old_cite_count &&
            c.xref_counts[ci] < size_t(std::max<int32_t>(b.crossref_threshold, 0)))
            continue;
        // Closes the gaps in place: if entries 1 and 3 of five go, 2 moves to 1 and 4 to 2. w
        // never passes ci, so no unread row is overwritten. The hash node's cite number must
        // follow the move, or lookups would reach the wrong row.
        if (w != ci) {
            if (o.field_info.size() < (w + 1) * fc) return field_range_error(b);
            c.keys[w] = c.keys[ci];
            c.entry_types[w] = c.entry_types[ci];
            CiteLocs locs = find_cite_locs_for_this_cite_key(b, c.keys[w]);
            if (!locs.found_lc) return cite_key_disappeared_confusion(b);
            if (!locs.found_as_written || h.at(locs.loc_lc).lc_cite != locs.loc_as_written)
                return hash_cite_confusion(b);
            h.at(locs.loc_as_written).cite = w;
            for (size_t f = 0; f < fc; ++f) o.field_info[w * fc + f] = o.field_info[ci * fc + f];
        }
        ++w;
    }
    c.cite_count = w;
    return Status::Ok;
}

// The tables hold every entry's variables: a style with many of them over a
// database with many entries asks for their product.
static Status lay_out_entries(Bibtex &b, size_t cites) {
    EntryData &e = b.entries;
    uint64_t need = uint64_t(cites + 1) * (e.int_count + 1) * sizeof(int64_t) +
                    uint64_t(cites + 1) * (e.str_count + 1) * sizeof(EntryStr);
    // The present tables are about to be replaced, so just the difference is requested. That
    // happens before init_entries, so a failed request leaves the old tables untouched.
    uint64_t now = e.int_values.size() * sizeof(int64_t) + e.str_slots.size() * sizeof(EntryStr) + e.str_bytes.size();
    if (need > now) BIB_TRY(room_for(b, need - now));
    e.init_entries(cites);
    return Status::Ok;
}

Status ensure_entry_tables(Bibtex &b) {
    EntryData &e = b.entries;
    // Unchanged counts mean the layout still fits and the values are kept. A new layout resets all
    // entry variables.
    if (e.laid_out_ints != e.int_count || e.laid_out_strs != e.str_count) return lay_out_entries(b, b.cites.cite_count);
    return Status::Ok;
}

Status bst_read_command(Bibtex &b) {
    if (b.seen_read) {
        write_logs(b, "Illegal, another read command");
        return bst_err_print_and_look_for_blank_line(b);
    }
    // Set before the entry check, so a second read is refused even when the first came too early.
    b.seen_read = true;
    if (!b.seen_entry) {
        // Nothing is read, but the commands allowed after READ still need
        // per-entry tables and a processing order to work on.
        for (size_t i = 0; i < b.cites.cite_count; ++i) b.cites.xref_counts[i] = i;
        BIB_TRY(ensure_entry_tables(b));
        write_logs(b, "Illegal, read command before entry command");
        return bst_err_print_and_look_for_blank_line(b);
    }
    GlobalBuffer &g = b.buffers;
    CiteInfo &c = b.cites;
    OtherData &o = b.other;

    size_t saved_cursor = g.cursor, saved_end = g.line_end;
    // Reading databases reuses the line buffer, so the unread rest of the style line is saved at
    // the same offsets and put back at the end.
    g.copy_within(B_Line, B_Saved, saved_cursor, saved_cursor, saved_end - saved_cursor);

    // Every cited entry has a place for every field the style declares.
    if (o.field_count * c.cite_count > o.field_info.size())
        BIB_TRY(reserve(b, o.field_info, o.field_count * c.cite_count + FIELD_STEP));
    o.check_field_overflow(o.field_count * c.cite_count);
    std::fill(o.field_info.begin(), o.field_info.end(), 0);
    std::fill(c.entry_types.begin(), c.entry_types.end(), 0);
    std::fill(c.xref_counts.begin(), c.xref_counts.end(), 0);
    c.old_cite_count = c.cite_count;
    if (b.cite_all) {
        for (size_t i = 0; i < c.old_cite_count; ++i) {
            // Entries found from here on take places from star_mark, which can overwrite keys
            // listed there. The copies let the closing check name requested cites that no database
            // supplied.
            c.xref_counts[i] = c.keys[i];
            c.found[i] = 0;
        }
        c.cite_cursor = c.star_mark;
    } else {
        c.cite_cursor = c.cite_count;
        c.star_mark = 0;
    }

    b.read_started = true;
    BIB_TRY(read_databases(b));
    b.read_finished = true;
    c.cite_count = c.cite_cursor;

    // With no cites, cite_count - 1 would wrap around, so that case uses the first row. With 4
    // cites, 5 fields and crossref at 0, the last slot is 15.
    size_t last_xref = c.cite_count == 0 ? o.crossref_field : o.crossref_field + o.field_count * (c.cite_count - 1);
    if (last_xref >= o.field_info.size()) return field_range_error(b);

    BIB_TRY(resolve_cross_references(b));
    BIB_TRY(remove_unusable_cites(b));

    if (b.cite_all) {
        // Reads the saved keys, not c.keys, which removal has already shifted. This must run
        // before the loop that overwrites xref_counts.
        for (size_t i = c.star_mark; i < c.old_cite_count; ++i)
            if (!c.found[i]) BIB_TRY(print_missing_entry(b, StrNumber(c.xref_counts[i])));
    }

    BIB_TRY(lay_out_entries(b, c.cite_count));
    // From now on the array is the processing order, initially the order of the cites.
    for (size_t i = 0; i < c.cite_count; ++i) c.xref_counts[i] = i;
    c.cite_cursor = c.cite_count;

    g.copy_within(B_Saved, B_Line, saved_cursor, saved_cursor, saved_end - saved_cursor);
    g.cursor = saved_cursor;
    g.line_end = saved_end;
    return Status::Ok;
}

}  // namespace orvanite::bibtex
