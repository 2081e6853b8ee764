// The maker's addresses the about page and the update card open in the browser.
export const MAKER_SITE = 'https://morvel.ai';
export const DOWNLOAD_PAGE = 'https://morvel.ai/vernair/download';
export const PROJECT_PAGE = 'https://github.com/morvel-ai/vernair';
export const MAKER_LINKS = [
  { label: 'morvel.ai', url: MAKER_SITE },
  { label: '博客', url: 'https://blog.morvel.ai' },
  { label: '岚舟推荐', url: 'https://picks.morvel.ai' },
  { label: 'X', url: 'https://x.com/morvel_ai' },
  { label: 'GitHub', url: 'https://github.com/morvel-ai' },
];
export const ACCOUNT_QR = 'https://mp.weixin.qq.com/mp/profile?name=morvel';
export const TIP_QR = 'https://morvel.ai/tip';
