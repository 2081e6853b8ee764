// Cloud speech-recognition services. Hosts and key pages are configuration.
import { markText } from '../i18n.js';

const C = (id, name, note, protocol, baseUrl, model, models, needsKey, chunkSecs, keyUrl) => ({
  id,
  name,
  note,
  protocol,
  baseUrl,
  model,
  models,
  needsKey,
  chunkSecs,
  ...(keyUrl ? { keyUrl } : {}),
});

export const CLOUD_ASR_CATALOGUE = [
  C('doubao', markText('豆包语音（极速版）'), markText('中文最准，5 分钟一段，速度快'), 'doubao', 'https://openspeech.bytedance.com/api/v3', 'bigmodel', ['bigmodel'], true, 300, 'https://console.volcengine.com/speech/app'),
  C('deepseek', 'DeepSeek', markText('和问答共用同一个 DeepSeek Key'), 'deepseek', 'https://api.deepseek.com', 'asr', ['asr'], true, 60, 'https://platform.deepseek.com/api_keys'),
  C('siliconflow', markText('硅基流动'), markText('Qwen3-ASR、SenseVoice 等，便宜'), 'openai', 'https://api.siliconflow.cn/v1', 'Qwen/Qwen3-ASR-1.7B', ['Qwen/Qwen3-ASR-1.7B', 'FunAudioLLM/SenseVoiceSmall', 'XingChenAGI/XingChenASR-V3.2'], true, 20, 'https://cloud.siliconflow.cn/account/ak'),
  C('groq', 'Groq', markText('Whisper large-v3，极快'), 'openai', 'https://api.groq.com/openai/v1', 'whisper-large-v3-turbo', ['whisper-large-v3-turbo', 'whisper-large-v3'], true, 600, 'https://console.groq.com/keys'),
  C('openai', 'OpenAI', 'Whisper / gpt-4o-transcribe', 'openai', 'https://api.openai.com/v1', 'gpt-4o-mini-transcribe', ['whisper-1', 'gpt-4o-mini-transcribe', 'gpt-4o-transcribe'], true, 600, 'https://platform.openai.com/api-keys'),
  C('glm', markText('智谱 GLM-ASR'), markText('中文识别'), 'openai', 'https://open.bigmodel.cn/api/paas/v4', 'glm-asr-2512', ['glm-asr-2512'], true, 25, 'https://open.bigmodel.cn/usercenter/apikeys'),
  C('stepfun', markText('阶跃星辰'), 'Step ASR', 'openai', 'https://api.stepfun.com/v1', 'stepaudio-2.5-asr', ['stepaudio-2.5-asr', 'step-asr'], true, 20, 'https://platform.stepfun.com/interface-key'),
  C('local-server', markText('本机识别服务'), markText('OpenAI 兼容的本地服务'), 'openai', 'http://127.0.0.1:8765/v1', 'Qwen/Qwen3-ASR-0.6B', ['Qwen/Qwen3-ASR-0.6B', 'whisper-1'], false, 60, null),
];

export const CLOUD_FIRST_SHOWN = ['doubao', 'siliconflow', 'groq'];

export const CLOUD_FIXED_FIELDS = ['name', 'note', 'models', 'keyUrl', 'needsKey', 'protocol'];
