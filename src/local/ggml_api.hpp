// The llama.cpp and ggml libraries are opened when the first engine needs them, not when the program loads:
// their functions are called through a table that load_ggml_libraries() fills in. Sources include this
// header instead of <llama.h>, <ggml.h>, <ggml-backend.h>, <ggml-alloc.h> and <gguf.h>; a call such as
// llama_decode(ctx, batch) reads as before and goes through the table. A function not listed here is not
// in the table: add it to DROVIK_GGML_FUNCTIONS and give it its line at the end of this file (the module's
// build refuses a direct reference to these libraries).
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>
#include <gguf.h>
#include <llama.h>

#include <string>

#include "runtime/result.hpp"

// One list drives two expansions: the members of GgmlApi and, in load_ggml_libraries(), one
// dlsym() lookup per name with the name turned into a string. Listing a function therefore makes
// it mandatory: when the opened library does not export it, loading fails even if no engine calls
// it. The call macros at the end of the file leave the list alone, because they are function-like
// and here each name is followed by a closing parenthesis.
#define DROVIK_GGML_FUNCTIONS(X) \
  X(ggml_add) \
  X(ggml_backend_alloc_ctx_tensors) \
  X(ggml_backend_buffer_free) \
  X(ggml_backend_buffer_get_base) \
  X(ggml_backend_buffer_get_size) \
  X(ggml_backend_buft_alloc_buffer) \
  X(ggml_backend_buft_get_alignment) \
  X(ggml_backend_buft_get_alloc_size) \
  X(ggml_backend_dev_backend_reg) \
  X(ggml_backend_dev_by_type) \
  X(ggml_backend_dev_supports_op) \
  X(ggml_backend_free) \
  X(ggml_backend_get_default_buffer_type) \
  X(ggml_backend_get_device) \
  X(ggml_backend_graph_compute) \
  X(ggml_backend_init_by_type) \
  X(ggml_backend_load_all) \
  X(ggml_backend_load_all_from_path) \
  X(ggml_backend_reg_get_proc_address) \
  X(ggml_backend_tensor_get) \
  X(ggml_backend_tensor_set) \
  X(ggml_blck_size) \
  X(ggml_build_forward_expand) \
  X(ggml_cont) \
  X(ggml_cont_2d) \
  X(ggml_cpy) \
  X(ggml_diag_mask_inf) \
  X(ggml_flash_attn_ext) \
  X(ggml_free) \
  X(ggml_gallocr_alloc_graph) \
  X(ggml_gallocr_free) \
  X(ggml_gallocr_new) \
  X(ggml_gelu) \
  X(ggml_gelu_erf) \
  X(ggml_get_rows) \
  X(ggml_get_tensor) \
  X(ggml_graph_overhead_custom) \
  X(ggml_init) \
  X(ggml_log_set) \
  X(ggml_mul) \
  X(ggml_mul_mat) \
  X(ggml_n_dims) \
  X(ggml_nbytes) \
  X(ggml_new_graph_custom) \
  X(ggml_new_tensor_1d) \
  X(ggml_new_tensor_2d) \
  X(ggml_new_tensor_3d) \
  X(ggml_new_tensor_4d) \
  X(ggml_norm) \
  X(ggml_permute) \
  X(ggml_relu) \
  X(ggml_reshape_2d) \
  X(ggml_reshape_3d) \
  X(ggml_reshape_4d) \
  X(ggml_rms_norm) \
  X(ggml_rope_ext) \
  X(ggml_scale) \
  X(ggml_set_input) \
  X(ggml_set_output) \
  X(ggml_silu) \
  X(ggml_soft_max_ext) \
  X(ggml_swiglu) \
  X(ggml_swiglu_split) \
  X(ggml_tallocr_alloc) \
  X(ggml_tallocr_new) \
  X(ggml_tensor_overhead) \
  X(ggml_threadpool_params_default) \
  X(ggml_type_name) \
  X(ggml_type_size) \
  X(ggml_view_2d) \
  X(ggml_view_3d) \
  X(gguf_find_key) \
  X(gguf_free) \
  X(gguf_get_data_offset) \
  X(gguf_get_kv_type) \
  X(gguf_get_n_tensors) \
  X(gguf_get_tensor_name) \
  X(gguf_get_tensor_offset) \
  X(gguf_get_val_f32) \
  X(gguf_get_val_f64) \
  X(gguf_get_val_i32) \
  X(gguf_get_val_i64) \
  X(gguf_get_val_str) \
  X(gguf_get_val_u16) \
  X(gguf_get_val_u32) \
  X(gguf_get_val_u64) \
  X(gguf_init_from_file) \
  X(llama_attach_threadpool) \
  X(llama_backend_free) \
  X(llama_backend_init) \
  X(llama_batch_free) \
  X(llama_batch_init) \
  X(llama_chat_apply_template) \
  X(llama_context_default_params) \
  X(llama_decode) \
  X(llama_detach_threadpool) \
  X(llama_free) \
  X(llama_get_memory) \
  X(llama_init_from_model) \
  X(llama_log_set) \
  X(llama_memory_clear) \
  X(llama_model_chat_template) \
  X(llama_model_default_params) \
  X(llama_model_free) \
  X(llama_model_get_vocab) \
  X(llama_model_load_from_file) \
  X(llama_model_n_params) \
  X(llama_sampler_chain_add) \
  X(llama_sampler_chain_default_params) \
  X(llama_sampler_chain_init) \
  X(llama_sampler_free) \
  X(llama_sampler_init_dist) \
  X(llama_sampler_init_greedy) \
  X(llama_sampler_init_min_p) \
  X(llama_sampler_init_temp) \
  X(llama_sampler_init_top_p) \
  X(llama_sampler_sample) \
  X(llama_set_abort_callback) \
  X(llama_token_to_piece) \
  X(llama_tokenize) \
  X(llama_vocab_bos) \
  X(llama_vocab_eos) \
  X(llama_vocab_get_add_bos) \
  X(llama_vocab_get_add_eos) \
  X(llama_vocab_get_attr) \
  X(llama_vocab_get_text) \
  X(llama_vocab_is_eog) \
  X(llama_vocab_n_tokens)

namespace drovik::local {

// The resolver fills a local copy and assigns it to g_ggml_api only after the last name was found,
// so a failed load leaves the entries null rather than half of them set.
struct GgmlApi {
// decltype takes the pointer type from the library's own header, so calls are checked against the
// declared signature at compile time; dlsym() matches the name alone. The leading :: picks the
// global function rather than the member being declared.
#define DROVIK_GGML_MEMBER(name) decltype(&::name) name = nullptr;
  // For ggml_add this yields `decltype(&::ggml_add) ggml_add = nullptr;`.
  DROVIK_GGML_FUNCTIONS(DROVIK_GGML_MEMBER)
#undef DROVIK_GGML_MEMBER
};

// The table; its entries are set once load_ggml_libraries() has succeeded, and only then may they be called.
extern GgmlApi g_ggml_api;

// Opens llama.cpp (and with it ggml) once per process and fills in the table. The error names the library
// that could not be opened or the function it lacks; a later call returns the same outcome. Thread-safe.
Result<void, std::string> load_ggml_libraries();

}  // namespace drovik::local

// Every call of a listed function goes through the table.
#define ggml_add(...) (::drovik::local::g_ggml_api.ggml_add(__VA_ARGS__))
// These macros apply only where a name is followed by an opening parenthesis: `&ggml_free` would
// still refer to the library directly, so an address has to be taken from the table member. The
// name inside the replacement is not expanded again, which lets macro and member share it. The
// block has to follow the library headers, whose declarations it would otherwise rewrite.
#define ggml_backend_alloc_ctx_tensors(...) (::drovik::local::g_ggml_api.ggml_backend_alloc_ctx_tensors(__VA_ARGS__))
#define ggml_backend_buffer_free(...) (::drovik::local::g_ggml_api.ggml_backend_buffer_free(__VA_ARGS__))
#define ggml_backend_buffer_get_base(...) (::drovik::local::g_ggml_api.ggml_backend_buffer_get_base(__VA_ARGS__))
#define ggml_backend_buffer_get_size(...) (::drovik::local::g_ggml_api.ggml_backend_buffer_get_size(__VA_ARGS__))
#define ggml_backend_dev_backend_reg(...) (::drovik::local::g_ggml_api.ggml_backend_dev_backend_reg(__VA_ARGS__))
// thread_pool_api() looks up the CPU device to reach its backend registration, so the backends
// must be loaded before its first call. Its result is kept for the process, also when no device
// was found and the function set stays empty.
#define ggml_backend_dev_by_type(...) (::drovik::local::g_ggml_api.ggml_backend_dev_by_type(__VA_ARGS__))
#define ggml_backend_free(...) (::drovik::local::g_ggml_api.ggml_backend_free(__VA_ARGS__))
#define ggml_backend_get_default_buffer_type(...) (::drovik::local::g_ggml_api.ggml_backend_get_default_buffer_type(__VA_ARGS__))
#define ggml_backend_get_device(...) (::drovik::local::g_ggml_api.ggml_backend_get_device(__VA_ARGS__))
// compute_graph() sets the backend's abort callback around this call and tells GGML_STATUS_ABORTED
// apart from other failures, so that a pass given up gets its own error text.
#define ggml_backend_graph_compute(...) (::drovik::local::g_ggml_api.ggml_backend_graph_compute(__VA_ARGS__))
#define ggml_backend_init_by_type(...) (::drovik::local::g_ggml_api.ggml_backend_init_by_type(__VA_ARGS__))
// The fallback of prepare_ggml_once() when dladdr() cannot name the library's file. With no
// arguments the macro passes on an empty list.
#define ggml_backend_load_all(...) (::drovik::local::g_ggml_api.ggml_backend_load_all(__VA_ARGS__))
// prepare_ggml_once() also reads this entry without calling it: the address stored by dlsym() lets
// dladdr() name the ggml library's file, in whose directory the backends are looked for.
#define ggml_backend_load_all_from_path(...) (::drovik::local::g_ggml_api.ggml_backend_load_all_from_path(__VA_ARGS__))
// The result is an untyped function pointer that the caller casts to the right signature.
// thread_pool_api() needs both the create and the destroy function and drops the pair when either
// is missing, so no pool is made that could not be destroyed.
#define ggml_backend_reg_get_proc_address(...) (::drovik::local::g_ggml_api.ggml_backend_reg_get_proc_address(__VA_ARGS__))
#define ggml_backend_tensor_get(...) (::drovik::local::g_ggml_api.ggml_backend_tensor_get(__VA_ARGS__))
#define ggml_backend_tensor_set(...) (::drovik::local::g_ggml_api.ggml_backend_tensor_set(__VA_ARGS__))
#define ggml_blck_size(...) (::drovik::local::g_ggml_api.ggml_blck_size(__VA_ARGS__))
#define ggml_build_forward_expand(...) (::drovik::local::g_ggml_api.ggml_build_forward_expand(__VA_ARGS__))
#define ggml_cont(...) (::drovik::local::g_ggml_api.ggml_cont(__VA_ARGS__))
#define ggml_cont_2d(...) (::drovik::local::g_ggml_api.ggml_cont_2d(__VA_ARGS__))
#define ggml_cpy(...) (::drovik::local::g_ggml_api.ggml_cpy(__VA_ARGS__))
#define ggml_diag_mask_inf(...) (::drovik::local::g_ggml_api.ggml_diag_mask_inf(__VA_ARGS__))
#define ggml_flash_attn_ext(...) (::drovik::local::g_ggml_api.ggml_flash_attn_ext(__VA_ARGS__))
#define ggml_free(...) (::drovik::local::g_ggml_api.ggml_free(__VA_ARGS__))
#define ggml_gallocr_alloc_graph(...) (::drovik::local::g_ggml_api.ggml_gallocr_alloc_graph(__VA_ARGS__))
#define ggml_gallocr_free(...) (::drovik::local::g_ggml_api.ggml_gallocr_free(__VA_ARGS__))
#define ggml_gallocr_new(...) (::drovik::local::g_ggml_api.ggml_gallocr_new(__VA_ARGS__))
#define ggml_gelu(...) (::drovik::local::g_ggml_api.ggml_gelu(__VA_ARGS__))
#define ggml_gelu_erf(...) (::drovik::local::g_ggml_api.ggml_gelu_erf(__VA_ARGS__))
#define ggml_get_rows(...) (::drovik::local::g_ggml_api.ggml_get_rows(__VA_ARGS__))
#define ggml_get_tensor(...) (::drovik::local::g_ggml_api.ggml_get_tensor(__VA_ARGS__))
#define ggml_graph_overhead_custom(...) (::drovik::local::g_ggml_api.ggml_graph_overhead_custom(__VA_ARGS__))
#define ggml_init(...) (::drovik::local::g_ggml_api.ggml_init(__VA_ARGS__))
// prepare_ggml_once() installs the callback before it loads the backends, so messages from that
// loading already go through library_log().
#define ggml_log_set(...) (::drovik::local::g_ggml_api.ggml_log_set(__VA_ARGS__))
#define ggml_mul(...) (::drovik::local::g_ggml_api.ggml_mul(__VA_ARGS__))
#define ggml_mul_mat(...) (::drovik::local::g_ggml_api.ggml_mul_mat(__VA_ARGS__))
#define ggml_n_dims(...) (::drovik::local::g_ggml_api.ggml_n_dims(__VA_ARGS__))
#define ggml_nbytes(...) (::drovik::local::g_ggml_api.ggml_nbytes(__VA_ARGS__))
#define ggml_new_graph_custom(...) (::drovik::local::g_ggml_api.ggml_new_graph_custom(__VA_ARGS__))
#define ggml_new_tensor_1d(...) (::drovik::local::g_ggml_api.ggml_new_tensor_1d(__VA_ARGS__))
#define ggml_new_tensor_2d(...) (::drovik::local::g_ggml_api.ggml_new_tensor_2d(__VA_ARGS__))
#define ggml_new_tensor_3d(...) (::drovik::local::g_ggml_api.ggml_new_tensor_3d(__VA_ARGS__))
#define ggml_new_tensor_4d(...) (::drovik::local::g_ggml_api.ggml_new_tensor_4d(__VA_ARGS__))
#define ggml_norm(...) (::drovik::local::g_ggml_api.ggml_norm(__VA_ARGS__))
#define ggml_permute(...) (::drovik::local::g_ggml_api.ggml_permute(__VA_ARGS__))
#define ggml_relu(...) (::drovik::local::g_ggml_api.ggml_relu(__VA_ARGS__))
#define ggml_reshape_2d(...) (::drovik::local::g_ggml_api.ggml_reshape_2d(__VA_ARGS__))
#define ggml_reshape_3d(...) (::drovik::local::g_ggml_api.ggml_reshape_3d(__VA_ARGS__))
#define ggml_reshape_4d(...) (::drovik::local::g_ggml_api.ggml_reshape_4d(__VA_ARGS__))
#define ggml_rms_norm(...) (::drovik::local::g_ggml_api.ggml_rms_norm(__VA_ARGS__))
#define ggml_rope_ext(...) (::drovik::local::g_ggml_api.ggml_rope_ext(__VA_ARGS__))
#define ggml_scale(...) (::drovik::local::g_ggml_api.ggml_scale(__VA_ARGS__))
#define ggml_set_input(...) (::drovik::local::g_ggml_api.ggml_set_input(__VA_ARGS__))
#define ggml_set_output(...) (::drovik::local::g_ggml_api.ggml_set_output(__VA_ARGS__))
#define ggml_swiglu(...) (::drovik::local::g_ggml_api.ggml_swiglu(__VA_ARGS__))
#define ggml_swiglu_split(...) (::drovik::local::g_ggml_api.ggml_swiglu_split(__VA_ARGS__))
#define ggml_silu(...) (::drovik::local::g_ggml_api.ggml_silu(__VA_ARGS__))
#define ggml_soft_max_ext(...) (::drovik::local::g_ggml_api.ggml_soft_max_ext(__VA_ARGS__))
// The engine keeps a single pool, sized by the first request above one thread; a later request
// gets that pool whatever count it names.
#define ggml_threadpool_params_default(...) (::drovik::local::g_ggml_api.ggml_threadpool_params_default(__VA_ARGS__))
#define ggml_tensor_overhead(...) (::drovik::local::g_ggml_api.ggml_tensor_overhead(__VA_ARGS__))
#define ggml_type_name(...) (::drovik::local::g_ggml_api.ggml_type_name(__VA_ARGS__))
#define ggml_type_size(...) (::drovik::local::g_ggml_api.ggml_type_size(__VA_ARGS__))
#define ggml_view_2d(...) (::drovik::local::g_ggml_api.ggml_view_2d(__VA_ARGS__))
#define ggml_view_3d(...) (::drovik::local::g_ggml_api.ggml_view_3d(__VA_ARGS__))
#define gguf_find_key(...) (::drovik::local::g_ggml_api.gguf_find_key(__VA_ARGS__))
#define gguf_free(...) (::drovik::local::g_ggml_api.gguf_free(__VA_ARGS__))
// Tensor offsets are relative to the start of the data section, so a tensor's place in the file is
// this value plus gguf_get_tensor_offset().
#define gguf_get_data_offset(...) (::drovik::local::g_ggml_api.gguf_get_data_offset(__VA_ARGS__))
// The typed getters assert that the stored type matches, so the type is to be checked before one
// is chosen. gguf_find_key() answers a negative id for an absent key, which must reach neither.
#define gguf_get_kv_type(...) (::drovik::local::g_ggml_api.gguf_get_kv_type(__VA_ARGS__))
#define gguf_get_n_tensors(...) (::drovik::local::g_ggml_api.gguf_get_n_tensors(__VA_ARGS__))
#define gguf_get_tensor_name(...) (::drovik::local::g_ggml_api.gguf_get_tensor_name(__VA_ARGS__))
#define gguf_get_tensor_offset(...) (::drovik::local::g_ggml_api.gguf_get_tensor_offset(__VA_ARGS__))
#define gguf_get_val_f32(...) (::drovik::local::g_ggml_api.gguf_get_val_f32(__VA_ARGS__))
#define gguf_get_val_f64(...) (::drovik::local::g_ggml_api.gguf_get_val_f64(__VA_ARGS__))
#define gguf_get_val_i32(...) (::drovik::local::g_ggml_api.gguf_get_val_i32(__VA_ARGS__))
#define gguf_get_val_i64(...) (::drovik::local::g_ggml_api.gguf_get_val_i64(__VA_ARGS__))
#define gguf_get_val_str(...) (::drovik::local::g_ggml_api.gguf_get_val_str(__VA_ARGS__))
#define gguf_get_val_u16(...) (::drovik::local::g_ggml_api.gguf_get_val_u16(__VA_ARGS__))
#define gguf_get_val_u32(...) (::drovik::local::g_ggml_api.gguf_get_val_u32(__VA_ARGS__))
#define gguf_get_val_u64(...) (::drovik::local::g_ggml_api.gguf_get_val_u64(__VA_ARGS__))
#define gguf_init_from_file(...) (::drovik::local::g_ggml_api.gguf_init_from_file(__VA_ARGS__))
// One pool serves single-token and batch decodes alike. It must outlive the contexts attached to
// it: the engine's destructor frees the idle context before it destroys the pool.
#define llama_attach_threadpool(...) (::drovik::local::g_ggml_api.llama_attach_threadpool(__VA_ARGS__))
// The engine calls this after its context, pool and model are gone, and clears g_backend_held only
// afterwards, so a new engine cannot initialise the backend while the old one is still releasing
// it.
#define llama_backend_free(...) (::drovik::local::g_ggml_api.llama_backend_free(__VA_ARGS__))
#define llama_backend_init(...) (::drovik::local::g_ggml_api.llama_backend_init(__VA_ARGS__))
#define llama_batch_free(...) (::drovik::local::g_ggml_api.llama_batch_free(__VA_ARGS__))
// run_loop() asks for room for n_ctx tokens and refuses a longer prompt before batch_put() fills
// the arrays. The embedding size of 0 makes the batch hold token ids.
#define llama_batch_init(...) (::drovik::local::g_ggml_api.llama_batch_init(__VA_ARGS__))
// The result is the length the rendered text needs, also when the buffer was too small: with 1024
// bytes and a result of 3000, template_pieces() resizes to 3000 and renders again. A negative
// result means an unsupported template, and the prompt falls back to ChatML.
#define llama_chat_apply_template(...) (::drovik::local::g_ggml_api.llama_chat_apply_template(__VA_ARGS__))
#define llama_context_default_params(...) (::drovik::local::g_ggml_api.llama_context_default_params(__VA_ARGS__))
// Generation::decode() calls this only while it holds the engine's turn, so the decodes of
// concurrent generations alternate. Any result but 0 ends the generation.
#define llama_decode(...) (::drovik::local::g_ggml_api.llama_decode(__VA_ARGS__))
#define llama_detach_threadpool(...) (::drovik::local::g_ggml_api.llama_detach_threadpool(__VA_ARGS__))
#define llama_get_memory(...) (::drovik::local::g_ggml_api.llama_get_memory(__VA_ARGS__))
// An ended generation's context is cleared before it is handed back; otherwise the next prompt,
// whose positions start at 0 again, would meet the old key/value cells.
#define llama_memory_clear(...) (::drovik::local::g_ggml_api.llama_memory_clear(__VA_ARGS__))
#define llama_free(...) (::drovik::local::g_ggml_api.llama_free(__VA_ARGS__))
// Reached only when the engine has no idle context to hand out, since take_context() empties the
// slot for the first taker.
#define llama_init_from_model(...) (::drovik::local::g_ggml_api.llama_init_from_model(__VA_ARGS__))
#define llama_log_set(...) (::drovik::local::g_ggml_api.llama_log_set(__VA_ARGS__))
#define llama_model_chat_template(...) (::drovik::local::g_ggml_api.llama_model_chat_template(__VA_ARGS__))
#define llama_model_default_params(...) (::drovik::local::g_ggml_api.llama_model_default_params(__VA_ARGS__))
#define llama_model_free(...) (::drovik::local::g_ggml_api.llama_model_free(__VA_ARGS__))
#define llama_model_get_vocab(...) (::drovik::local::g_ggml_api.llama_model_get_vocab(__VA_ARGS__))
// The progress callback returns false to stop a load, and the library then answers null, just as
// for a load that failed.
#define llama_model_load_from_file(...) (::drovik::local::g_ggml_api.llama_model_load_from_file(__VA_ARGS__))
// compute_threads() turns this count into threads: 19,999,999 parameters give 1, while 20,000,000
// on three processors give 3 - 1 = 2, and the upper bound is 4.
#define llama_model_n_params(...) (::drovik::local::g_ggml_api.llama_model_n_params(__VA_ARGS__))
// The chain takes ownership of the sampler added, so a generation frees the chain alone. Order
// matters: temperature, top-p and min-p reshape the candidates before the last sampler picks one.
#define llama_sampler_chain_add(...) (::drovik::local::g_ggml_api.llama_sampler_chain_add(__VA_ARGS__))
#define llama_sampler_chain_default_params(...) (::drovik::local::g_ggml_api.llama_sampler_chain_default_params(__VA_ARGS__))
#define llama_sampler_chain_init(...) (::drovik::local::g_ggml_api.llama_sampler_chain_init(__VA_ARGS__))
#define llama_sampler_free(...) (::drovik::local::g_ggml_api.llama_sampler_free(__VA_ARGS__))
// run_loop() passes the fixed seed 1234 for each generation, so random draws start from the same
// state every time.
#define llama_sampler_init_dist(...) (::drovik::local::g_ggml_api.llama_sampler_init_dist(__VA_ARGS__))
// Chosen for a temperature of 0 or below, where the likeliest token is taken and top-p and min-p
// are not used.
#define llama_sampler_init_greedy(...) (::drovik::local::g_ggml_api.llama_sampler_init_greedy(__VA_ARGS__))
#define llama_sampler_init_min_p(...) (::drovik::local::g_ggml_api.llama_sampler_init_min_p(__VA_ARGS__))
#define llama_sampler_init_temp(...) (::drovik::local::g_ggml_api.llama_sampler_init_temp(__VA_ARGS__))
#define llama_sampler_init_top_p(...) (::drovik::local::g_ggml_api.llama_sampler_init_top_p(__VA_ARGS__))
// Index -1 reads the last logits of the latest decode, which is why batch_put() requests them for
// the prompt's final token. An empty prompt decodes nothing, so its budget is set to 0 and this is
// not reached.
#define llama_sampler_sample(...) (::drovik::local::g_ggml_api.llama_sampler_sample(__VA_ARGS__))
// The data pointer refers to the generation's own given_up member, so it is reset to null before
// the context is kept beyond that generation.
#define llama_set_abort_callback(...) (::drovik::local::g_ggml_api.llama_set_abort_callback(__VA_ARGS__))
// A negative result is the size needed: -80 for the initial 64-byte buffer makes run_loop() resize
// to 80 and ask again. A piece may end inside a UTF-8 character, so it passes through Utf8Decoder
// before it is delivered.
#define llama_token_to_piece(...) (::drovik::local::g_ggml_api.llama_token_to_piece(__VA_ARGS__))
// tokenize_raw() first offers the text's length plus 8 entries, 10 for "hi", and retries with the
// exact count when the result is negative. Both flags are false: no start or end token is added,
// and control-token spellings in a message stay plain text.
#define llama_tokenize(...) (::drovik::local::g_ggml_api.llama_tokenize(__VA_ARGS__))
#define llama_vocab_bos(...) (::drovik::local::g_ggml_api.llama_vocab_bos(__VA_ARGS__))
#define llama_vocab_eos(...) (::drovik::local::g_ggml_api.llama_vocab_eos(__VA_ARGS__))
// prompt_tokens() adds the start token itself when the vocabulary asks for it, because its raw
// runs are tokenised separately and each would otherwise get one.
#define llama_vocab_get_add_bos(...) (::drovik::local::g_ggml_api.llama_vocab_get_add_bos(__VA_ARGS__))
#define llama_vocab_get_add_eos(...) (::drovik::local::g_ggml_api.llama_vocab_get_add_eos(__VA_ARGS__))
#define llama_vocab_get_attr(...) (::drovik::local::g_ggml_api.llama_vocab_get_attr(__VA_ARGS__))
// Null and empty texts are left out of the engine's control list: an empty one would match
// everywhere without advancing the scan. The list is sorted longest first, so a token wins over
// another that is its prefix.
#define llama_vocab_get_text(...) (::drovik::local::g_ggml_api.llama_vocab_get_text(__VA_ARGS__))
// Such a token ends the loop before it is counted or rendered, so it is absent from both the text
// and the completion count.
#define llama_vocab_is_eog(...) (::drovik::local::g_ggml_api.llama_vocab_is_eog(__VA_ARGS__))
#define llama_vocab_n_tokens(...) (::drovik::local::g_ggml_api.llama_vocab_n_tokens(__VA_ARGS__))
#define ggml_backend_buft_alloc_buffer(...) (::drovik::local::g_ggml_api.ggml_backend_buft_alloc_buffer(__VA_ARGS__))
#define ggml_backend_buft_get_alignment(...) (::drovik::local::g_ggml_api.ggml_backend_buft_get_alignment(__VA_ARGS__))
// A buffer type may need more bytes for a tensor than ggml_nbytes() reports, so a buffer is sized
// from this value, rounded up to the type's alignment.
#define ggml_backend_buft_get_alloc_size(...) (::drovik::local::g_ggml_api.ggml_backend_buft_get_alloc_size(__VA_ARGS__))
#define ggml_backend_dev_supports_op(...) (::drovik::local::g_ggml_api.ggml_backend_dev_supports_op(__VA_ARGS__))
#define ggml_tallocr_alloc(...) (::drovik::local::g_ggml_api.ggml_tallocr_alloc(__VA_ARGS__))
#define ggml_tallocr_new(...) (::drovik::local::g_ggml_api.ggml_tallocr_new(__VA_ARGS__))
