/*
 * lmdbhold.cpp --
 *
 *	A test helper, never installed: "lmdb-hold DIR" opens the LMDB
 *	environment in DIR (making it when new), begins a write transaction,
 *	prints "held" and keeps the transaction, and with it the environment's
 *	writer lock, until its standard input ends; then aborts it and exits.
 *	So a test can have another process hold the writer lock, as a long
 *	write of another process would, for as long as it needs.
 */

#include <cstdio>

#include <lmdb.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: lmdb-hold DIR\n");
        return 2;
    }
    MDB_env *env;
    MDB_txn *txn;
    int rc = mdb_env_create(&env);
    if (rc == 0) {
        rc = mdb_env_open(env, argv[1], 0, 0664);
    }
    if (rc == 0) {
        rc = mdb_txn_begin(env, NULL, 0, &txn);
    }
    if (rc != 0) {
        fprintf(stderr, "lmdb-hold: %s: %s\n", argv[1], mdb_strerror(rc));
        return 1;
    }
    printf("held\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return 0;
}
