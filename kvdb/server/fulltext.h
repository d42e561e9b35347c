// Full-text fields of the database server: what the full-text finds and
// reads mean here.
//
// A full-text field (FULLTEXT in the schema) holds the words of some text
// items of each record of its set, kept in the storage's full-text index in
// the same transaction as every DBPUT, DBUPDATE and DBDELETE. Words are runs
// of letters and digits (ISO 8859-1 letters included), compared without
// regard to case (an accented letter is a letter of its own: "apfel" does
// not find "Äpfel"). Each element of an array item is a text of its own. A field of a detail set may name a master it refers to
// (through one of the set's paths): DBINFO reports it, and its searches
// still give the detail's own records, from which the path leads on.
//
// Search text (DBFIND argument):
//   word            records whose field holds the word
//   word*           ... a word that starts with it
//   "two words"     ... the words one after the other
//   a b             both (every term must occur)
//   a OR b, a | b   either
//   -a, NOT a       records without it (beside at least one plain term)
// Failures: -54 "Invalid search argument" with word 9 = 4 (syntax error:
// nothing to search for, an operator without a term, only exclusions, more
// than 100 terms or 400 words) or 5 (unmatched quote).
//
// Every open database keeps its last result (the record numbers of one
// set) with an undo list of the results before it, and the words of its
// last search for FTCGETW. A find leaves the set positioned before the
// first hit, the hits in record number order; DBGET modes 5 and 15 then
// read the next hit, 6 and 16 the previous one (the first read backward
// after a find gives the last hit), ending with 15 "End of chain". A hit
// whose record was deleted since is skipped. Successful finds answer word
// 5 = the number of hits, word 9 the first and word 7 the last; a find
// that leaves no hits answers 17 (the reads after it end at once).
//
// DBFIND on a full-text field of the set (the item is its field number):
//   12  new search; the hits become the last result, the undo list is
//       emptied (DBFIND mode 1 on a field is the same)
//   13  search for reading only: the set is positioned on the hits, the
//       last result and its undo list stay as they were (QFIND)
//   14  narrow: the last result AND the hits
//   15  widen: the last result OR the hits
//   22  exclude: the last result without the hits
//   23  add: the hits that are not in the last result
//   20  undo: the result before the last narrow, widen, exclude or add
//   21  read the last result again from its start
// Modes 14, 15 and 20 to 23 change or read the last result: without one
// they answer -55 "No search result" with word 9 = 13 ("no last result"),
// with a result of another set 15 ("incompatible result"), mode 20 with
// nothing to undo 14 ("no undo"). Narrowing, widening, excluding and adding
// put the result before them on the undo list (at most 16 deep).
//
// DBGET modes that read no record but work on the set's hits (status
// words: 3 the hit at the position or 0, 4 its place among the hits (0
// before the first, count + 1 past the last), 5 the number of hits, 7 and
// 9 the hits before and after the position or 0):
//   11  where the position stands
//   12  (record number) move onto that hit; 17 when it is none
//   13  (count) move that many hits forward (negative: backward); past the
//       last hit 13 "Directed end of file", before the first 12
//       "Directed beginning of file", the position then at that end
//   21  back to where the find left it
//   22  (record number) drop that hit (from the last result too when the
//       hits are it); 17 when it is none
//   23  (record number) add that record as a hit (likewise); 17 when the
//       set has no such record
// Without a full-text position on the set they answer -55 with word 9 =
// 13. They leave the set's current record (DBGET mode 1) alone.
//
// FTCGETW (DBGET modes 28 and 29, sent as 1 and 2): the words of the last
// search that changed the result or searched (modes 12 to 15, 22, 23), one
// per call in the order written, excluded words left out: mode 1 the first,
// mode 2 the next; word 1 its length, cut to the buffer size the client
// sends. Past the last word: 11 "End of file"; before any search: -55 with
// word 9 = 13.
//
// Storage failures of the full-text index answer -813 "FTS operation
// failed".
#pragma once
