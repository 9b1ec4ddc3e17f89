# Read by CTest after the discovered tests. The cases that take longest
# under the sanitizers, each given a cost, so that a run without CTest's
# timings from an earlier run (a fresh clone, as in CI) starts them first
# rather than leaving one of them to run alone at the end of a stage. Once a
# tree has run its tests, CTest's own timings decide the order. A name that
# is not a test here (a tree without that program) is ignored.
#
# Where CTest runs a process per test suite (cmake/GTestSuites.cmake), each
# of these cases still runs alone under its own name; that reads the lists
# below with `tdb_slow_tests_listed_only` set.
set(tdb_slowest_tests
  # Replays the whole scenario once per file-system call it can fail at:
  # 32-50 s under ThreadSanitizer on two cores (load 9; 300 s with values
  # three times as large, which also missed the fresh freeze); 48 CPU-s,
  # 19 since the power-cut file system shares chunks (18 / 10 under
  # AddressSanitizer).
  BoundedCompactionPowerCut.EveryStepOfAFreshFreezeAndOfTheCatchUpLosesNothing
  # The same for a snapshot the commits write: 263 CPU-s under
  # ThreadSanitizer, 78 since the power-cut file system shares chunks and
  # the groups are made once (78 / 45 under AddressSanitizer); left to its
  # suite, it started last and ran alone at the end. 52-56 s alone on two
  # cores, 39-44 s since the groups found again are committed once.
  BoundedCompactionPowerCut.EveryStepOfASnapshotTheCommitsWriteAndInstallLosesNothing
  # Every damaged form of each record shape. ThreadSanitizer edits an eighth
  # of the positions: 57 s where all of them took 418 s (loaded machine).
  # Alone under AddressSanitizer, 77 s since the decoder is compared on a
  # sample of the refused edits (152-174 s before; load 13-16), 52 s (48
  # CPU-s, 73 before) since on a sample of the accepted ones too.
  LocalCommitRecord.DirectReaderAgreesWithTheTreeReader
  # 52-58 s under AddressSanitizer, 36-51 s under ThreadSanitizer.
  DatabasesUnderAutomaticSync.ReadsWaitForTheDriversPullsAndNeverFail
  # 300 random plans. ThreadSanitizer runs 30: 11 s where 300 took 100 s
  # (loaded machine).
  PublicationPlan.CostsTheChangeYetMatchesTheFullPlan
  # Replays writing the saved index once per file-system call, each run
  # writing the 4 MiB tail that makes a close save it anew. Under
  # ThreadSanitizer 59 CPU-s, 41 since the power-cut file system shares
  # chunks: the suite's only case, it started last and ran alone for its
  # final 70 s. 24-37 s alone on two cores, 17-32 s since the groups are
  # made once.
  SavedIndexPowerCut.AKillAtEveryStepOfWritingItLosesNothingAcknowledged)
# The next longest under either sanitizer (loaded machine, seconds under
# ThreadSanitizer / AddressSanitizer where both are long): started after the
# ones above, before the short cases, so that none of them is left to run
# alone at the end of a stage on CI's two cores.
set(tdb_slow_tests
  # 161 / 21 s (15 CPU-s, 39 s under ThreadSanitizer at load 45 since).
  OpenTest.TheFirstDamagedOutboxRecordIsReportedWhereverTheBatchesFall
  # 140 / 33 s (55 CPU-s, 179 s under ThreadSanitizer at load 45 since).
  PublicationCrashTest.AKilledPublicationIsCompletedByTheNextPrepareAndPublish
  # 63 s (56 CPU-s under ThreadSanitizer, 19 since each value is made once).
  LocalStoreCommit.DeadBytesPastTheLiveStateAndTheBoundCompactBelowTheThreshold
  # 51 s.
  CollectorTest.RandomInterleavingsNeverLoseARetainedObject
  # 49 s.
  ReopenTest.PiecesTheStoreHashedAtOpenAreJudgedLikePiecesReadAgain
  # 46 and 45 s (the second 59 CPU-s under ThreadSanitizer, 38 since each
  # value's digest is taken once).
  LocalStoreRecovery.ARecordSpanningManyWindowsIsChecksummedWhole
  LocalStoreRecovery.AContainerSeenInPlaceOrReadGivesTheSameDigestsAndVerdicts
  # 45 / 30 s.
  DatabaseTest.WithoutARemoteTheBudgetBoundsTheImageNotTheCommits
  # 35 s.
  OpenTest.EveryStoredPieceIsVerifiedAndProtectedPiecesMustBeHeld
  # 32 s.
  BackgroundCompactionPowerCut.EveryStepOfAFollowingCopyAndItsInstallLosesNothing
  # 30 / 25 s.
  RemoteRaces.TwoDatabasesWhoseHooksUseEachOtherCloseWhileEachIsWritten
  # Thousands of groups by design (the receipt window is 4,096). CTest's
  # timings on a loaded machine were 165-172 s / 65-96 s while debug builds
  # walked every receipt after each group; with the walk paid in shares,
  # 12 and 8 CPU-s under ThreadSanitizer (27 s each on two cores, load 45).
  LocalStoreReceiptWindow.ALongHistoryLeavesASnapshotOfTheNewestReceiptsOnly
  LocalStoreReceiptWindow.AGroupRepeatedAfterAnUnknownOutcomeIsKnownThroughACompaction
  # 65 and 38 s / 23 and 12 s; with them, their suite took 329 s under
  # ThreadSanitizer in one process.
  Profiles/GroupedReplayTest.ACrashAtAnyPointOfTheReplayAppliesEachTransactionOnce/Rollback
  Profiles/GroupedReplayTest.ACrashAtAnyPointOfTheReplayAppliesEachTransactionOnce/Wal
  # 38 / 8 s.
  PublicationRoundsCrash.AKilledBacklogPublicationLosesNothingAndRepeatsNothing)
# Suites run in one process that take 40-110 s under ThreadSanitizer on a
# loaded machine: after the cases above, before the rest. (Only trees that
# run a process per suite have these names.)
set(tdb_long_suites
  runtime_session_tests:SparseSessionTest
  runtime_capture_tests:BothProfiles/SparseReadTest
  app_abi_tests:LocalCallsDuringBucketIo
  runtime_session_tests:Profiles/SnapshotTest
  runtime_capture_tests:BothProfiles/SparsePrefetchTest
  runtime_session_tests:CheckpointsTest
  app_abi_tests:DatabaseReads
  app_abi_tests:RemoteRaces
  runtime_storage_tests:LocalStoreGrowth
  runtime_storage_tests:LocalStoreRecovery
  runtime_sync_tests:PublicationObjectSource
  runtime_session_tests:SessionConflictRebaseTest
  runtime_sync_tests:CollectorTest
  app_abi_tests:ReencryptExports)
if(NOT tdb_slow_tests_listed_only)
  set_tests_properties(${tdb_slowest_tests} PROPERTIES COST 1000)
  set_tests_properties(${tdb_slow_tests} PROPERTIES COST 500)
  set_tests_properties(${tdb_long_suites} PROPERTIES COST 200)
endif()
