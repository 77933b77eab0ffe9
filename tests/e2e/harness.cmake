# The harness itself: nothing of a failing or killed test outlives it.
qv_add_e2e_test(e2e_harness_cleanup "${QV_E2E_DIR}/harness_cleanup_test.py" TIMEOUT 240)
