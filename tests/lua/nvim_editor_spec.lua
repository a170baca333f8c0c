-- A shared buffer in a real Neovim buffer: the glue an editor plugin would write. Local
-- edits are read from nvim_buf_attach's on_bytes and sent; every update from velmar is
-- applied with nvim_buf_set_text and acknowledged. A second editor (a lua5.1 process)
-- types at the same time; both type accents, CJK and emoji.
local e2e = require('e2e')

if not (vim and vim.api and vim.api.nvim_buf_set_text) then
  describe('a shared buffer in Neovim', function()
    pending('runs only under nvim --headless')
  end)
  return
end

-- The specs share one process: they all use the test-only module's table.
local velmar = require('velmar_testing').module
local api = vim.api

-- Row and column (bytes) of byte offset `off` (0-based) of `text`.
local function position(text, off)
  local row, line_start = 0, 1
  for i = 1, off do
    if text:byte(i) == 10 then
      row = row + 1
      line_start = i + 1
    end
  end
  return row, off + 1 - line_start
end

-- Binds one velmar buffer controller to one Neovim buffer.
local function bind(bufnr, controller)
  local glue = { shadow = '', remote = false, sent = 0 }
  local function text_of(lines) return table.concat(lines, '\n') end

  api.nvim_buf_attach(bufnr, false, {
    on_bytes = function(_, buf, _, sr, sc, off, _, _, old_len, ner, nec, new_len)
      local before = glue.shadow
      local er, ec = sr + ner, (ner == 0 and sc + nec or nec)
      local inserted = text_of(api.nvim_buf_get_text(buf, sr, sc, er, ec, {}))
      assert(#inserted == new_len, 'on_bytes and the buffer disagree')
      glue.shadow = before:sub(1, off) .. inserted .. before:sub(off + old_len + 1)
      if glue.remote then return end
      local start = e2e.utf8_len(before:sub(1, off))
      controller:send({
        start_idx = start,
        end_idx = start + e2e.utf8_len(before:sub(off + 1, off + old_len)),
        content = inserted,
      })
      glue.sent = glue.sent + 1
    end,
  })

  -- Applies every update waiting on the controller to the Neovim buffer.
  function glue.take()
    local n = e2e.drain(controller, function(c)
      local a = e2e.utf8_byte(glue.shadow, c.start_idx) - 1
      local b = e2e.utf8_byte(glue.shadow, c.end_idx) - 1
      local sr, sc = position(glue.shadow, a)
      local er, ec = position(glue.shadow, b)
      glue.remote = true
      local ok, err = pcall(api.nvim_buf_set_text, bufnr, sr, sc, er, ec, vim.split(c.content, '\n', { plain = true }))
      glue.remote = false
      assert(ok, err)
    end)
    return n
  end

  function glue.text() return text_of(api.nvim_buf_get_lines(bufnr, 0, -1, true)) end
  return glue
end

describe('a shared buffer in Neovim', function()
  local server, driver

  before_each(function()
    server = e2e.start_server()
    driver = velmar.setup_driver(false)
  end)

  after_each(function()
    driver:stop()
    server:close()
  end)

  it('converges with a second editor typing non-ASCII text at the same time', function()
    local _, _, controller = e2e.host_buffer(velmar, server.port, 'nvim', 'poem.txt', { 'bob' })
    local bufnr = api.nvim_create_buf(false, true)
    local glue = bind(bufnr, controller)
    local peer = e2e.spawn_peer('lua5.1', e2e.spec_dir .. '/peer_editor.lua',
      { server.port, 'bob', 'nvim', 'poem.txt', 'Grüße_', '北京_', '😀_', 'señor_', 'crème_', '한국어_', 'naïve_', '🚀🌍_' })
    assert.are.equal('ready', peer:recv())
    peer:send('go')

    -- alice types at the start of the buffer, a line break now and then, and takes one
    -- of her words out again with a deletion that spans a line end.
    local mine = { 'café ', '日本語\n', '🎉 ', 'Ünïcödé\n', 'ça va ', '中文 ', '👩‍💻\n', 'ok ' }
    for i, w in ipairs(mine) do
      glue.take()
      local lines = vim.split(w, '\n', { plain = true })
      api.nvim_buf_set_text(bufnr, 0, 0, 0, 0, lines)
      if i % 4 == 0 then
        local er, ec = position(glue.shadow, #w)
        api.nvim_buf_set_text(bufnr, 0, 0, er, ec, { '' })
      end
    end
    assert.are.equal('done', peer:recv())

    local text = e2e.settle_with_peer(velmar, peer, function()
      glue.take()
      return glue.text()
    end)
    peer:send('quit')
    assert.are.equal('bye', peer:recv())
    peer:close()

    assert.are.equal(text, controller:content():await())
    assert.are.equal(glue.shadow, text)
    assert.is_truthy(text:find('日本語', 1, true))
    assert.is_truthy(text:find('Grüße_', 1, true))
    assert.is_falsy(text:find('😀_', 1, true))
    assert.is_falsy(text:find('Ünïcödé', 1, true))
    assert.are.equal(10, glue.sent)
    api.nvim_buf_delete(bufnr, { force = true })
  end)
end)
