# Read by CTest after the discovered tests. The cases that take longest
# under the sanitizers, each given a cost, so that a run without CTest's
# timings from an earlier run (a fresh clone, as in CI) starts them first
# rather than leaving one of them to run alone at the end of a stage. Once a
# tree has run its tests, CTest's own timings decide the order. A name that
# is not a test here (a tree without that program) is ignored.
set_tests_properties(
  # Every damaged form of each record shape. ThreadSanitizer edits an eighth
  # of the positions: 57 s where all of them took 418 s (loaded machine).
  LocalCommitRecord.DirectReaderAgreesWithTheTreeReader
  # 52-58 s under AddressSanitizer, 36-51 s under ThreadSanitizer.
  DatabasesUnderAutomaticSync.ReadsWaitForTheDriversPullsAndNeverFail
  # 300 random plans. ThreadSanitizer runs 30: 11 s where 300 took 100 s
  # (loaded machine).
  PublicationPlan.CostsTheChangeYetMatchesTheFullPlan
  PROPERTIES COST 1000)
