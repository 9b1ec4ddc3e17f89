# Read by CTest after the discovered tests. The cases that take longest
# under the sanitizers, each given a cost, so that a run without CTest's
# timings from an earlier run (a fresh clone, as in CI) starts them first
# rather than leaving one of them to run alone at the end of a stage. Once a
# tree has run its tests, CTest's own timings decide the order. A name that
# is not a test here (a tree without that program) is ignored.
set_tests_properties(
  # 149 s under ThreadSanitizer: every damaged form of each record shape.
  LocalCommitRecord.DirectReaderAgreesWithTheTreeReader
  # 52-58 s under AddressSanitizer, 36-51 s under ThreadSanitizer.
  DatabasesUnderAutomaticSync.ReadsWaitForTheDriversPullsAndNeverFail
  # 58 s under ThreadSanitizer.
  PublicationPlan.CostsTheChangeYetMatchesTheFullPlan
  PROPERTIES COST 1000)
