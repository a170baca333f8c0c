/* A Lua 5.1 host whose allocator fails on demand, for the memory-error script.
 *
 *   alloc_host SCRIPT CPATH
 *
 * The script sees three functions of the host: fail_at(n) makes the n-th growing
 * allocation from now on fail (0: the next one), once; failed() tells whether that
 * happened and disarms; threads() counts the threads of this process. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>

static long countdown = -1; /* < 0: nothing armed */
static int hit = 0;

static void *alloc(void *ud, void *ptr, size_t osize, size_t nsize) {
  (void)ud;
  if (nsize == 0) {
    free(ptr);
    return NULL;
  }
  /* Lua 5.1 counts on a shrinking reallocation never failing. */
  if (nsize > osize && countdown >= 0) {
    if (countdown == 0) {
      countdown = -1;
      hit = 1;
      return NULL;
    }
    --countdown;
  }
  return realloc(ptr, nsize);
}

static int fail_at(lua_State *L) {
  long n = (long)luaL_checknumber(L, 1);
  hit = 0;
  countdown = n;
  return 0;
}

static int failed(lua_State *L) {
  int was = hit;
  countdown = -1;
  hit = 0;
  lua_pushboolean(L, was);
  return 1;
}

static int threads(lua_State *L) {
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (d != NULL) {
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  lua_pushinteger(L, n);
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SCRIPT CPATH\n", argv[0]);
    return 2;
  }
  lua_State *L = lua_newstate(alloc, NULL);
  if (L == NULL) return 1;
  luaL_openlibs(L);
  lua_register(L, "fail_at", fail_at);
  lua_register(L, "failed", failed);
  lua_register(L, "threads", threads);
  lua_getglobal(L, "package");
  lua_pushstring(L, argv[2]);
  lua_setfield(L, -2, "cpath");
  lua_pop(L, 1);
  int status = luaL_dofile(L, argv[1]);
  if (status != 0) {
    fprintf(stderr, "%s\n", lua_tostring(L, -1) ? lua_tostring(L, -1) : "(error object)");
  }
  lua_close(L);
  return status == 0 ? 0 : 1;
}
